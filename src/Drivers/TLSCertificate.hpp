// One certificate a TLS listener serves: its chain, its private key and the
// host names it is for, read from PEM files or made in memory.
//
//   std::string error;
//   std::vector<std::string> warnings;
//   auto certificate = LoadTLSCertificate("/etc/ssl/site.pem", "/etc/ssl/site.key",
//                                         &error, &warnings);
//   if (!certificate) { ... error: 'certificate "/etc/ssl/site.pem" cannot be read: ...' ... }
//
// The certificate file holds the server's certificate first, then the
// intermediate certificates that the clients are sent with it. The key file
// holds the matching private key, unencrypted (PKCS#8 or the traditional RSA
// and EC forms). Problems are one line naming the file: a file that is
// missing, unreadable, not PEM or too large, a key that does not belong to the
// certificate. A certificate outside its validity period is served, with a
// warning. Every file read is remembered as never to be served
// (UnservedFiles.hpp), whether or not it was usable.
//
// OpenSSL types stay inside the TLS driver files.
#pragma once

#include <openssl/types.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qim::drivers {

struct TLSCertificate {
  struct FreeX509 {
    void operator()(X509* x) const;
  };
  struct FreeChain {
    void operator()(STACK_OF(X509) * chain) const;
  };
  struct FreeKey {
    void operator()(EVP_PKEY* key) const;
  };

  std::unique_ptr<X509, FreeX509> leaf;
  std::unique_ptr<STACK_OF(X509), FreeChain> chain;  // the intermediates, maybe empty
  std::unique_ptr<EVP_PKEY, FreeKey> key;
  // The DNS names the certificate is for, lower case, as written: exact
  // names and wildcards ("*.example.com"). Its subject alternative names;
  // the subject's common name only when it has none.
  std::vector<std::string> names;
  // Where it came from; empty for a certificate made in memory.
  std::string certificate_path;
  std::string key_path;
};

// Reads a certificate chain and its key. Nothing (and *error set) when they
// cannot be used; warnings receives lines about a certificate that is not
// valid now.
std::optional<TLSCertificate> LoadTLSCertificate(const std::string& certificate_path,
                                                 const std::string& key_path, std::string* error,
                                                 std::vector<std::string>* warnings);

// A certificate for names (host names; IP addresses become IP address names)
// signed by its own new ECDSA P-256 key, valid from an hour ago for a year.
// Nothing is written anywhere. Nothing (and *error set) when a name is not a
// host name or an address.
std::optional<TLSCertificate> MakeSelfSignedCertificate(const std::vector<std::string>& names,
                                                        std::string* error);

// Whether a host name (lower case, no trailing dot) is covered by a
// certificate name: the same name, or a wildcard "*.rest" with one label
// before rest (as browsers match: "*.example.com" covers "a.example.com", not
// "example.com" nor "a.b.example.com").
bool TLSNameCovers(std::string_view certificate_name, std::string_view host);

// A host as a client wrote it (SNI, or a Host header without its port) made
// comparable: lower case, without a trailing dot.
std::string TLSHostKey(std::string_view host);

}  // namespace qim::drivers
