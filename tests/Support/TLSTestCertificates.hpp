// Certificates for TLS tests, made in memory: a test certificate authority
// and the server certificates it issues (ECDSA P-256 or RSA 2048, any names,
// any validity), written as PEM files where a test wants them.
//
//   TestAuthority authority;
//   TestCertificate site = authority.Issue("site", {"localhost", "*.example.test"});
//   tree.Write("tls/site.pem", site.chain_pem);
//   tree.Write("tls/site.key", site.key_pem);
//   // a client trusts authority.pem and sees "site" as the common name
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace qim::testing {

enum class KeyKind { kECDSA, kRSA };

struct TestCertificate {
  std::string chain_pem;  // the certificate, then the authority's
  std::string key_pem;    // its private key, PKCS#8
};

namespace tls_detail {

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeX509>;

inline Key MakeKey(KeyKind kind) {
  Key key(kind == KeyKind::kECDSA ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("test key");
  return key;
}

inline std::string PEMOf(X509* certificate) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

inline std::string PEMOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

inline void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("test extension " + value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for key, named common_name, issued by issuer (itself when
// issuer is null); not signed yet.
inline Certificate MakeCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                                   long valid_from_days, long valid_to_days) {
  static long serial = 1;
  Certificate certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), valid_to_days * 86400);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
  return certificate;
}

}  // namespace tls_detail

class TestAuthority {
 public:
  TestAuthority() : key_(tls_detail::MakeKey(KeyKind::kECDSA)) {
    certificate_ = tls_detail::MakeCertificate(key_.get(), "Qim test authority", nullptr, -1, 30);
    tls_detail::AddExtension(certificate_.get(), certificate_.get(), NID_basic_constraints,
                             "critical,CA:TRUE");
    tls_detail::AddExtension(certificate_.get(), certificate_.get(), NID_key_usage,
                             "critical,keyCertSign,cRLSign");
    tls_detail::AddExtension(certificate_.get(), certificate_.get(), NID_subject_key_identifier,
                             "hash");
    X509_sign(certificate_.get(), key_.get(), EVP_sha256());
    pem = tls_detail::PEMOf(certificate_.get());
  }

  // A server certificate named common_name (which tests read back to tell
  // certificates apart) for the DNS names, valid over the days given
  // (relative to now).
  TestCertificate Issue(const std::string& common_name, const std::vector<std::string>& names,
                        KeyKind kind = KeyKind::kECDSA, long valid_from_days = -1,
                        long valid_to_days = 30) const {
    tls_detail::Key key = tls_detail::MakeKey(kind);
    tls_detail::Certificate certificate = tls_detail::MakeCertificate(
        key.get(), common_name, certificate_.get(), valid_from_days, valid_to_days);
    std::string alternatives;
    for (const std::string& name : names) {
      if (!alternatives.empty()) alternatives += ",";
      alternatives += "DNS:" + name;
    }
    if (!alternatives.empty()) {
      tls_detail::AddExtension(certificate.get(), certificate_.get(), NID_subject_alt_name,
                               alternatives);
    }
    tls_detail::AddExtension(certificate.get(), certificate_.get(), NID_basic_constraints,
                             "critical,CA:FALSE");
    tls_detail::AddExtension(certificate.get(), certificate_.get(), NID_ext_key_usage,
                             "serverAuth");
    tls_detail::AddExtension(certificate.get(), certificate_.get(), NID_authority_key_identifier,
                             "keyid:always");
    X509_sign(certificate.get(), key_.get(), EVP_sha256());
    return {tls_detail::PEMOf(certificate.get()) + pem, tls_detail::PEMOf(key.get())};
  }

  std::string pem;  // the authority's certificate, for clients to trust

 private:
  tls_detail::Key key_;
  tls_detail::Certificate certificate_;
};

}  // namespace qim::testing
