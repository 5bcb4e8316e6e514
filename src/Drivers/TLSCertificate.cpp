/*
 * Produces a TLSCertificate, either from two PEM files or by generating a key and signing a
 * certificate with it, and matches host names against certificate names. Loading takes both files
 * into memory, parses the leaf, the rest of the chain and the key in that order, then checks that
 * key and leaf belong together. Both ways end in NamesOf, which fills the list of names from the
 * leaf. Failures return nothing and set *error. OpenSSL's per-thread error queue is state shared
 * by these steps, so it is emptied at the start and after failures.
 */
#include "Drivers/TLSCertificate.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Drivers/UnservedFiles.hpp"

namespace qim::drivers {

void TLSCertificate::FreeX509::operator()(X509* x) const {
  X509_free(x);
}
void TLSCertificate::FreeChain::operator()(STACK_OF(X509) * chain) const {
  // Frees the certificates held as well as the stack, since the stack owns what is pushed onto it.
  sk_X509_pop_free(chain, X509_free);
}
void TLSCertificate::FreeKey::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}

namespace {

// A PEM file larger than this is not a certificate chain or a key.
constexpr off_t kLargestFile = 1 << 20;

struct FreeBIO {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BIOPointer = std::unique_ptr<BIO, FreeBIO>;

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

// The absolute form of path (links left as they are, so that a link renewed
// to point at a new file still names it).
std::string AbsoluteOf(const std::string& path) {
  std::error_code failed;
  // Taking an error code keeps this from throwing. The normalising works on the text alone: in
  // "/srv", "tls/../site.pem" becomes "/srv/site.pem".
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  return failed ? path : absolute.lexically_normal().string();
}

// The whole of a regular file; nothing (and *error set) otherwise. The file
// is remembered as never to be served as soon as it is open.
std::optional<std::string> ReadPEMFile(const std::string& path, const std::string& what,
                                       std::string* error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one. The file's type is known only after the
  // open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = what + " " + Quoted(path) + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    *error = what + " " + Quoted(path) + " cannot be read: " + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  // Device and inode come from the open descriptor, so they belong to the very file read here even
  // if the path is replaced meanwhile. Recording comes before the type and size checks, so files
  // refused below are recorded too.
  AddUnservedFile(AbsoluteOf(path), status.st_dev, status.st_ino);
  if (!S_ISREG(status.st_mode)) {
    *error = what + " " + Quoted(path) + " is not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  // Exactly 1 MiB (1048576 bytes) still passes. The limit also keeps the later casts of the size
  // to int in range.
  if (status.st_size > kLargestFile) {
    *error = what + " " + Quoted(path) + " is too large for a PEM file";
    ::close(fd);
    return std::nullopt;
  }
  std::string content(static_cast<size_t>(status.st_size), '\0');
  size_t got = 0;
  // read may return less than was asked for, so it is repeated until the size seen by fstat is
  // reached. What is appended to the file after that is not read.
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = what + " " + Quoted(path) + " cannot be read: " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // shrank meanwhile
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  content.resize(got);
  return content;
}

// The reason of OpenSSL's last error, for a message; the queue is emptied.
std::string TakeOpenSSLError() {
  const unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    // OpenSSL has no text for some codes and returns null then, so the number stands in. With an
    // empty queue the reason stays empty.
    const char* text = ERR_reason_error_string(code);
    reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
  }
  ERR_clear_error();
  return reason;
}

std::string TimeText(const ASN1_TIME* when) {
  std::tm tm{};
  // The fields come out in GMT, which is why the text can say UTC.
  if (!ASN1_TIME_to_tm(when, &tm)) return "an unreadable date";
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// Changes ASCII letters alone, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> NamesOf(X509* certificate) {
  std::vector<std::string> names;
  // The decoded list is a new allocation owned here, hence the GENERAL_NAMES_free below.
  auto* alternatives = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  bool any_alternative = false;
  if (alternatives) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alternatives); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
      // Set for entries of other kinds too: a certificate with nothing but IP addresses gives an
      // empty list and does not fall back to the common name.
      any_alternative = true;
      if (name->type != GEN_DNS) continue;
      const ASN1_STRING* text = name->d.dNSName;
      names.push_back(
          TLSHostKey(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                      static_cast<size_t>(ASN1_STRING_length(text)))));
    }
    GENERAL_NAMES_free(alternatives);
  }
  if (any_alternative) return names;
  // No alternative names at all: the subject's common name stands for one.
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    // Converts from whichever string type the certificate uses. On failure the length is negative
    // and utf8 stays null, which OPENSSL_free accepts.
    const int length =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (length > 0) {
      names.push_back(
          TLSHostKey(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(length))));
    }
    OPENSSL_free(utf8);
  }
  return names;
}

// Given to the PEM readers in place of OpenSSL's default callback, which would ask for a
// passphrase on the terminal. Returning -1 makes reading an encrypted key fail instead.
int NoPassword(char*, int, int, void*) {
  return -1;
}

// Accepted names are pasted into a list that OpenSSL parses, where ',' and ':' separate entries.
// Refusing those characters keeps one name from turning into several: "a.com,DNS:b.com" is
// rejected.
bool IsHostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '*' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool IsAddress(const std::string& name) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool AddExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value) {
  // The value is written in OpenSSL's configuration syntax, such as "critical,CA:FALSE".
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str());
  if (!extension) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
  // puts it last.
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

std::string TLSHostKey(std::string_view host) {
  // Takes off a single dot: "Example.COM." becomes "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return Lower(host);
}

// Compares bytes as they are, so both sides should have been through TLSHostKey first. For
// "*.example.com", rest has 12 characters: "a.example.com" leaves the label "a" and matches,
// "example.com" is too short, and "a.b.example.com" leaves "a.b", whose dot rules it out.
bool TLSNameCovers(std::string_view name, std::string_view host) {
  if (name.size() > 2 && name[0] == '*' && name[1] == '.') {
    const std::string_view rest = name.substr(1);  // ".example.com"
    if (host.size() <= rest.size() || !host.ends_with(rest)) return false;
    const std::string_view label = host.substr(0, host.size() - rest.size());
    return label.find('.') == std::string_view::npos;
  }
  return name == host;
}

std::optional<TLSCertificate> LoadTLSCertificate(const std::string& certificate_path,
                                                 const std::string& key_path, std::string* error,
                                                 std::vector<std::string>* warnings) {
  // Errors left by earlier calls on this thread would be mistaken below for a damaged chain.
  ERR_clear_error();
  std::string chain_error, key_error;
  std::optional<std::string> chain_text =
      ReadPEMFile(certificate_path, "certificate", &chain_error);
  // The key file is remembered even when the certificate cannot be used.
  std::optional<std::string> key_text = ReadPEMFile(key_path, "key", &key_error);
  // When both files fail, the certificate's error is the one reported.
  if (!chain_text || !key_text) {
    *error = chain_text ? key_error : chain_error;
    return std::nullopt;
  }

  TLSCertificate loaded;
  loaded.certificate_path = certificate_path;
  loaded.key_path = key_path;
  // The BIO reads straight from chain_text without copying it, so the string must stay alive and
  // unchanged while the BIO is in use.
  BIOPointer chain_bio(BIO_new_mem_buf(chain_text->data(), static_cast<int>(chain_text->size())));
  loaded.leaf.reset(PEM_read_bio_X509_AUX(chain_bio.get(), nullptr, NoPassword, nullptr));
  if (!loaded.leaf) {
    TakeOpenSSLError();
    *error = "certificate " + Quoted(certificate_path) + " holds no PEM certificate";
    return std::nullopt;
  }
  loaded.chain.reset(sk_X509_new_null());
  // Reading goes on where the leaf ended, and the stack takes ownership of each certificate
  // pushed.
  while (X509* next = PEM_read_bio_X509(chain_bio.get(), nullptr, NoPassword, nullptr)) {
    sk_X509_push(loaded.chain.get(), next);
  }
  // The loop stops in the same way at the end of the file and at a damaged block; the last error
  // tells them apart. Finding no further start line means the end was reached.
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();  // the end of the file
  } else if (last != 0) {
    *error = "certificate " + Quoted(certificate_path) +
             " holds a certificate that cannot be read: " + TakeOpenSSLError();
    return std::nullopt;
  }

  BIOPointer key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  loaded.key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassword, nullptr));
  if (!loaded.key) {
    TakeOpenSSLError();
    // The word stands in the header lines of encrypted keys, both PKCS#8 and traditional. It
    // merely chooses the wording, as reading has already failed.
    const bool encrypted = key_text->find("ENCRYPTED") != std::string::npos;
    *error = "key " + Quoted(key_path) +
             (encrypted ? " is encrypted: give the key without a passphrase"
                        : " holds no PEM private key");
    return std::nullopt;
  }
  // Compares the key with the first certificate in the file, so a file that begins with an
  // intermediate is refused here.
  if (X509_check_private_key(loaded.leaf.get(), loaded.key.get()) != 1) {
    TakeOpenSSLError();
    *error = "key " + Quoted(key_path) + " does not match certificate " + Quoted(certificate_path);
    return std::nullopt;
  }
  // The comparison is negative for a time that has passed, positive for one to come and 0 for a
  // date that cannot be read, which gives no warning. The intermediates' dates are not looked at.
  if (X509_cmp_current_time(X509_get0_notAfter(loaded.leaf.get())) < 0) {
    warnings->push_back("certificate " + Quoted(certificate_path) + " expired on " +
                        TimeText(X509_get0_notAfter(loaded.leaf.get())));
  } else if (X509_cmp_current_time(X509_get0_notBefore(loaded.leaf.get())) > 0) {
    warnings->push_back("certificate " + Quoted(certificate_path) + " is not valid before " +
                        TimeText(X509_get0_notBefore(loaded.leaf.get())));
  }
  loaded.names = NamesOf(loaded.leaf.get());
  ERR_clear_error();
  return loaded;
}

std::optional<TLSCertificate> MakeSelfSignedCertificate(const std::vector<std::string>& names,
                                                        std::string* error) {
  if (names.empty()) {
    *error = "self_signed names no host";
    return std::nullopt;
  }
  // Becomes OpenSSL's list form: "localhost" and "::1" give "DNS:localhost,IP:::1".
  std::string alternatives;
  for (const std::string& name : names) {
    if (!alternatives.empty()) alternatives += ',';
    // Addresses are tried first because a dotted IPv4 address would also pass IsHostName and be
    // entered as a DNS name.
    if (IsAddress(name)) {
      alternatives += "IP:" + name;
    } else if (IsHostName(name)) {
      alternatives += "DNS:" + Lower(name);
    } else {
      *error = "self_signed name \"" + name + "\" is not a host name";
      return std::nullopt;
    }
  }
  ERR_clear_error();
  TLSCertificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.leaf.reset(X509_new());
  made.chain.reset(sk_X509_new_null());
  X509* certificate = made.leaf.get();
  // From here each block runs only if the ones before it succeeded, so a failure at any step
  // reaches the one error return below.
  bool ok = made.key && certificate && made.chain;
  if (ok) {
    BIGNUM* serial = BN_new();
    // A random serial keeps certificates made for the same names apart, as clients may refuse two
    // with the same issuer and serial. 127 bits keep it positive within 16 bytes.
    ok = serial && BN_rand(serial, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(serial);
  }
  if (ok) {
    // Extensions need version 3. Starting 3600 seconds back allows for clients whose clocks run a
    // little behind.
    ok = X509_set_version(certificate, X509_VERSION_3) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), 365L * 24 * 3600) != nullptr &&
         X509_set_pubkey(certificate, made.key.get()) == 1;
  }
  if (ok) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    // X.509 limits a common name to 64 characters, while a host name here may have 253. A longer
    // one can be left out because the alternative names carry it in full.
    const std::string common = names.front().size() <= 64 ? names.front() : "Qim development";
    ok = X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Qim development"), -1,
                                    -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common.c_str()), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(certificate, subject) == 1;
  }
  if (ok) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject. The context lets the "hash" value reach its
    // public key, which must therefore be set already.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    // Signing comes last because the signature covers the extensions and all other fields; a
    // change after it would make the signature invalid.
    ok = AddExtension(certificate, &context, NID_subject_alt_name, alternatives) &&
         AddExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate, &context, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(certificate, &context, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate, &context, NID_subject_key_identifier, "hash") &&
         X509_sign(certificate, made.key.get(), EVP_sha256()) > 0;
  }
  if (!ok) {
    *error = "self_signed certificate cannot be made: " + TakeOpenSSLError();
    return std::nullopt;
  }
  // Read back from the finished certificate, so that names has the same form as for a loaded one;
  // IP addresses are in the certificate but not in this list.
  made.names = NamesOf(certificate);
  return made;
}

}  // namespace qim::drivers
