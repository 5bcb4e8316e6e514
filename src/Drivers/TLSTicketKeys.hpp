// The keys that seal a TLS listener's session tickets (TLS 1.3 and 1.2), so
// that a returning client resumes without a full handshake and the server
// keeps no state per session.
//
// Keys are made at random when the listener starts and live only in memory.
// Every lifetime (12 hours by default) a new key takes over: tickets are
// sealed with the newest key, and tickets of the key before it are still
// accepted (and replaced by a fresh ticket). An older ticket gets a full
// handshake. One set of keys serves every certificate of a listener and
// outlives reloads, so that a reload costs no client its session.
//
//   auto keys = std::make_shared<TLSTicketKeys>();
//   keys->Install(ssl_context);  // for each SSL_CTX of the listener
//
// The keys must outlive the contexts they are installed on and every
// connection made from them. Safe from any thread.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace qim::drivers {

class TLSTicketKeys {
 public:
  explicit TLSTicketKeys(std::chrono::seconds lifetime = std::chrono::hours(12));
  ~TLSTicketKeys();
  TLSTicketKeys(const TLSTicketKeys&) = delete;
  TLSTicketKeys& operator=(const TLSTicketKeys&) = delete;

  // Puts the ticket callback on ctx, and the session lifetime to the keys'
  // lifetime.
  void Install(SSL_CTX* ctx);

  // A new key takes over now; the one before it is still accepted.
  void Rotate();
  std::chrono::seconds Lifetime() const { return lifetime_; }

  // The callback's work: seals (encrypt 1) or opens a ticket. 1: done; 2:
  // opened, and the client gets a new ticket (always with renew, else when
  // the previous key opened it); 0: no such key; -1: failure.
  int Seal(unsigned char name[16], unsigned char iv[16], EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
           int encrypt, bool renew);

 private:
  struct Key {
    unsigned char name[16];
    unsigned char cipher_key[32];  // AES-256-CBC
    unsigned char mac_key[32];     // HMAC-SHA256
  };
  bool MakeKey(Key& key);
  // Rotates when the current key is older than the lifetime; the caller holds
  // the lock.
  void MaybeRotate();

  const std::chrono::seconds lifetime_;
  EVP_CIPHER* cipher_;  // fetched once
  std::mutex mutex_;
  Key current_{};
  Key previous_{};
  bool has_previous_ = false;
  std::chrono::steady_clock::time_point made_;
};

}  // namespace qim::drivers
