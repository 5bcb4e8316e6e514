#include "Drivers/TLSTicketKeys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <stdexcept>

namespace qim::drivers {

namespace {

// The keys of each context, kept in the context itself.
int KeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int TicketCallback(SSL* ssl, unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int encrypt) {
  // Every context of a listener holds the same keys, so the one the client's
  // name chose serves as well as the one the connection began with.
  auto* keys = static_cast<TLSTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeysIndex()));
  if (!keys) return encrypt ? -1 : 0;
  // A TLS 1.3 ticket is meant for one resumption: each resumption gets a
  // fresh ticket, so that the client has one for the next.
  const bool renew = SSL_version(ssl) >= TLS1_3_VERSION;
  return keys->Seal(name, iv, cipher, mac, encrypt, renew);
}

}  // namespace

TLSTicketKeys::TLSTicketKeys(std::chrono::seconds lifetime)
    : lifetime_(lifetime), cipher_(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {
  if (!cipher_ || !MakeKey(current_)) {
    EVP_CIPHER_free(cipher_);
    throw std::runtime_error("TLS ticket keys cannot be made");
  }
  made_ = std::chrono::steady_clock::now();
}

TLSTicketKeys::~TLSTicketKeys() {
  OPENSSL_cleanse(&current_, sizeof current_);
  OPENSSL_cleanse(&previous_, sizeof previous_);
  EVP_CIPHER_free(cipher_);
}

void TLSTicketKeys::Install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, KeysIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, TicketCallback);
  SSL_CTX_set_timeout(ctx, static_cast<long>(lifetime_.count()));
}

bool TLSTicketKeys::MakeKey(Key& key) {
  return RAND_bytes(key.name, sizeof key.name) == 1 &&
         RAND_priv_bytes(key.cipher_key, sizeof key.cipher_key) == 1 &&
         RAND_priv_bytes(key.mac_key, sizeof key.mac_key) == 1;
}

void TLSTicketKeys::Rotate() {
  Key next;
  if (!MakeKey(next)) return;  // the current key stays
  std::lock_guard lock(mutex_);
  previous_ = current_;
  has_previous_ = true;
  current_ = next;
  OPENSSL_cleanse(&next, sizeof next);
  made_ = std::chrono::steady_clock::now();
}

void TLSTicketKeys::MaybeRotate() {
  if (std::chrono::steady_clock::now() - made_ < lifetime_) return;
  Key next;
  if (!MakeKey(next)) return;
  previous_ = current_;
  has_previous_ = true;
  current_ = next;
  OPENSSL_cleanse(&next, sizeof next);
  made_ = std::chrono::steady_clock::now();
}

int TLSTicketKeys::Seal(unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt, bool renew) {
  Key key;
  int result = 1;
  {
    std::lock_guard lock(mutex_);
    MaybeRotate();
    if (encrypt) {
      key = current_;
    } else if (std::memcmp(name, current_.name, sizeof key.name) == 0) {
      key = current_;
      if (renew) result = 2;
    } else if (has_previous_ && std::memcmp(name, previous_.name, sizeof key.name) == 0) {
      key = previous_;
      result = 2;  // still good; the client gets a ticket of the current key
    } else {
      return 0;  // unknown or retired: a full handshake
    }
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac_key, sizeof key.mac_key),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  bool ok;
  if (encrypt) {
    std::memcpy(name, key.name, sizeof key.name);
    ok = RAND_bytes(iv, 16) == 1 &&
         EVP_EncryptInit_ex(cipher, cipher_, nullptr, key.cipher_key, iv) == 1 &&
         EVP_MAC_CTX_set_params(mac, params) == 1;
  } else {
    ok = EVP_MAC_CTX_set_params(mac, params) == 1 &&
         EVP_DecryptInit_ex(cipher, cipher_, nullptr, key.cipher_key, iv) == 1;
  }
  OPENSSL_cleanse(&key, sizeof key);
  return ok ? result : -1;
}

}  // namespace qim::drivers
