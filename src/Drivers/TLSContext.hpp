// The TLS side of one listener: its certificates, its protocol policy, its
// session-ticket keys, and the transports of its connections.
//
// Configured from the "tls" value of an HTTP server entry:
//
//   "tls": {"certificates": [{"certificate": "tls/site.pem", "key": "tls/site.key"},
//                            {"certificate": "tls/site-rsa.pem", "key": "tls/site-rsa.key"}]}
//   "tls": {"self_signed": ["localhost", "docs.localhost"]}
//
// Paths are found as every configured path is (the file driver's roots).
// Each of "certificate" and "key" is looked up through the settings store
// with the certificate entry as the call's own source, so an entry without a
// "key" takes "tls_key" (or "key") from the secrets document. "self_signed"
// makes an ECDSA P-256 certificate for the names in memory at start; both
// kinds may stand together (the files' certificates first).
//
// Certificates with the same names share one SSL_CTX, so an RSA and an ECDSA
// certificate for the same site stand side by side and the client's
// signature algorithms decide between them. The client's SNI chooses among
// the sets: an exact name first, then a wildcard ("*.example.com", one label,
// left-most only); with no SNI, or a name no certificate has, the first set
// serves. Policy: TLS 1.2 and 1.3 only; for TLS 1.2 only ECDHE key exchange
// with AES-GCM or ChaCha20-Poly1305; no renegotiation, no compression; ALPN
// "http/1.1" (and "h2" before it when offered); session tickets for both
// versions, sealed with keys that live in memory and rotate (TLSTicketKeys),
// no session cache; kernel TLS where the kernel and OpenSSL offer it.
//
//   std::string error;
//   std::vector<std::string> warnings;
//   auto tls = TLSContext::Load(entry.get("tls"), "main", {settings, files}, {}, &error,
//                               &warnings);
//   if (!tls) { ... print "Error: " + error; this listener does not start ... }
//   for (const auto& line : warnings) { ... print it ... }
//   ...
//   std::unique_ptr<Transport> transport = tls->NewTransport(accepted_fd);
//   ...
//   std::string failed = tls->Reload(&warnings);  // on SIGHUP; "" when done
//
// Messages are one line naming the listener and the file: 'listener "main":
// TLS key "/srv/tls/site.key" does not match certificate "/srv/tls/site.pem"'.
// Every key and certificate file read (at Load and at each Reload) is never
// served (UnservedFiles.hpp).
//
// Threads: NewTransport is safe from any thread, also while Reload runs;
// connections begun before a reload keep the certificates they began with.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class TLSTransport;
class TLSTicketKeys;
struct TLSCertificate;

struct TLSOptions {
  // ALPN: "h2" is offered before "http/1.1".
  bool offer_h2 = false;
  // How long a session-ticket key seals new tickets (the one before it still
  // opens them), and how long a session may be resumed.
  std::chrono::seconds ticket_key_lifetime = std::chrono::hours(12);
  // Kernel TLS where the kernel and OpenSSL offer it (after the handshake,
  // records are sealed by the kernel and files go out with sendfile); off,
  // OpenSSL seals everything.
  bool kernel_tls = true;
};

// Where the configuration's values and paths are looked up; either may be
// null (the entry is read alone, paths are taken as written).
struct TLSSources {
  const interfaces::SettingsInterface* settings = nullptr;
  const interfaces::URLPathInterface* files = nullptr;
};

class TLSContext {
 public:
  // The listener's TLS from its "tls" value (a dictionary). Null, with
  // *error set, when it cannot serve; warnings receives lines about
  // certificates that are not valid now (they are served). Either may be
  // null.
  static std::shared_ptr<TLSContext> Load(const Value& tls, const std::string& listener,
                                          const TLSSources& sources, const TLSOptions& options,
                                          std::string* error, std::vector<std::string>* warnings);
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  // The transport of an accepted, non-blocking socket; it owns fd from now
  // on (also when it cannot be set up: its handshake then fails).
  std::unique_ptr<TLSTransport> NewTransport(int fd) const;

  // Reads every certificate and key file again; new handshakes use them.
  // "" when done; otherwise the message, and the certificates in use stay.
  // Made-in-memory certificates are kept as they are. warnings may be null.
  std::string Reload(std::vector<std::string>* warnings);

  // A new ticket key takes over at once (the lifetime does this by itself).
  void RotateTicketKeys();

  const std::string& Listener() const { return listener_; }

  // The certificates and contexts of one reading; connections hold the one
  // they began with.
  struct Generation;

 private:
  struct Source {
    std::string certificate;  // as configured
    std::string key;
  };
  TLSContext(std::string listener, TLSSources sources, TLSOptions options);
  // A generation from the configured files and the made certificates.
  std::shared_ptr<const Generation> Build(std::string* error, std::vector<std::string>* warnings);
  std::string Resolve(const std::string& path) const;

  const std::string listener_;
  const TLSSources sources_;
  const TLSOptions options_;
  std::vector<Source> files_;
  std::vector<std::shared_ptr<const TLSCertificate>> made_;
  std::shared_ptr<TLSTicketKeys> tickets_;
  std::mutex reload_mutex_;
  std::atomic<std::shared_ptr<const Generation>> current_;
};

}  // namespace qim::drivers
