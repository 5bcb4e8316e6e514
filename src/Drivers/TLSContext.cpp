/*
 * Turns a listener's "tls" value into OpenSSL server contexts and hands out a transport for each
 * accepted socket. Load checks the settings, makes the in-memory certificate and ticket keys, then
 * has Build group the certificates into sets, one SSL_CTX per set, inside a Generation. A finished
 * Generation is not changed again: it is published through the atomic current_, and NewTransport
 * gives each connection a share of it. During the handshake OpenSSL calls back into
 * ChooseCertificate and ChooseProtocol, which reach that same Generation through the connection's
 * TLSTransport. Reload builds a whole new Generation and swaps it in only on success.
 */
#include "Drivers/TLSContext.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "Drivers/TLSCertificate.hpp"
#include "Drivers/TLSTicketKeys.hpp"
#include "Drivers/TLSTransport.hpp"
#include "Utils/Utils.hpp"

namespace qim::drivers {

namespace {

// TLS 1.2: forward-secret AEAD suites only, ECDSA first, then by strength
// and speed (a client that prefers ChaCha20, lacking AES instructions, gets
// it: SSL_OP_PRIORITIZE_CHACHA).
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384";
// Set by a call of its own, since SSL_CTX_set_cipher_list leaves the TLS 1.3 suites alone.
constexpr const char* kTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr unsigned char kSessionContext[] = "qim";

// Returns the newest reason in this thread's OpenSSL error queue and empties the queue. Entries
// left behind would mislead a later SSL_get_error on another connection of the same thread.
std::string TakeOpenSSLError() {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    const char* text = ERR_reason_error_string(code);
    if (text) reason = text;
  }
  ERR_clear_error();
  return reason;
}

// Declared ahead because NewPolicyContext installs both, while their bodies need Generation, which
// is defined further down.
int ChooseCertificate(SSL* ssl, int* alert, void* arg);
int ChooseProtocol(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned int in_length, void* arg);

// A context with the listener's policy and no certificate yet.
SSL_CTX* NewPolicyContext(const TLSOptions& options, std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = "cannot be set up: " + TakeOpenSSLError();
    return nullptr;
  }
  // Level 2 asks for at least 112 bits of security, so an RSA key under 2048 bits is refused when
  // Build puts its certificate on the context.
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // With SSL_OP_IGNORE_UNEXPECTED_EOF a peer that closes without close_notify counts as a normal
  // end, so TLSTransport::Failed reports kEnd and not kError.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Where the kernel has no TLS, OpenSSL finds out after the handshake (one
  // setsockopt that fails) and goes on by itself.
  if (options.kernel_tls) SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
  SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
  // TLSTransport may repeat an unfinished write from another address, such as its scratch buffer;
  // without the moving-buffer mode OpenSSL would reject that retry. NO_AUTO_CHAIN keeps OpenSSL
  // from filling in a chain from its trust store, so clients get just the chain that Build sets.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_NO_AUTO_CHAIN);
  // Each read takes whatever the socket holds, up to a whole buffer.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The session context is 3 bytes, sizeof 4 less the closing NUL. It is the same in each context,
  // so a session begun under one set or generation is not turned down by another over a differing
  // id.
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, kTLS13Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
    *error = "policy cannot be set: " + TakeOpenSSLError();
    // No Generation owns the context yet, so it has to be freed here.
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_tlsext_servername_callback(ctx, ChooseCertificate);
  // ALPN is settled after the server name, on the context chosen by then, so each set needs this
  // callback and not just the first.
  SSL_CTX_set_alpn_select_cb(ctx, ChooseProtocol, nullptr);
  return ctx;
}

}  // namespace

// One complete reading of the certificates. Connections share ownership, so an old generation goes
// away when the last connection begun with it does.
struct TLSContext::Generation {
  struct Set {
    // Owned by the Generation, not by the Set, so Sets can be moved about in the vector without
    // freeing anything. This is also why a Generation must not be copied: two destructors would
    // free the same context.
    SSL_CTX* ctx = nullptr;
    std::vector<std::string> names;
    std::vector<int> key_types;
  };
  std::vector<Set> sets;
  // A name, and the part after "*." of a wildcard, to the first set holding it.
  std::unordered_map<std::string, size_t> exact;
  std::unordered_map<std::string, size_t> wildcard;
  std::vector<std::shared_ptr<const TLSCertificate>> certificates;
  // The contexts hold a bare pointer to the keys (see TLSTicketKeys::Install). This share keeps
  // the keys alive for connections that outlast the TLSContext.
  std::shared_ptr<TLSTicketKeys> tickets;
  bool offer_h2 = false;

  Generation() = default;
  Generation(const Generation&) = delete;
  Generation& operator=(const Generation&) = delete;
  ~Generation() {
    // Drops one reference; an SSL still using the context holds its own.
    for (Set& set : sets) SSL_CTX_free(set.ctx);
  }

  // The set a client's name chooses; sets.size() when none has it.
  size_t Find(const std::string& host) const {
    if (auto found = exact.find(host); found != exact.end()) return found->second;
    // Only the first label is cut off: "a.example.com" looks up "example.com" and can match
    // "*.example.com", while "a.b.example.com" looks up "b.example.com" and does not. A host
    // starting with a dot has no label to stand for the "*".
    const size_t dot = host.find('.');
    if (dot != std::string::npos && dot > 0) {
      if (auto found = wildcard.find(host.substr(dot + 1)); found != wildcard.end()) {
        return found->second;
      }
    }
    return sets.size();
  }
};

namespace {

int ChooseCertificate(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  TLSTransport* transport = TLSTransport::Of(ssl);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!transport || !name) return SSL_TLSEXT_ERR_OK;  // the first set serves
  const TLSContext::Generation& generation = transport->Generation();
  std::string host = TLSHostKey(name);
  // Looked up before host is moved away below.
  const size_t chosen = generation.Find(host);
  if (chosen == generation.sets.size()) {
    transport->ChooseNames(std::move(host), nullptr);
    return SSL_TLSEXT_ERR_OK;
  }
  // The names go by address, which stays good because the transport holds the generation and its
  // sets no longer change.
  transport->ChooseNames(std::move(host), &generation.sets[chosen].names);
  // Set 0 needs no switch, since NewTransport makes each SSL from the first set's context.
  if (chosen != 0 && !SSL_set_SSL_CTX(ssl, generation.sets[chosen].ctx)) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// The server's preference among the protocols the client offers; a client
// offering none of ours is refused (no_application_protocol), as it would
// otherwise take the stream for a protocol it is not.
int ChooseProtocol(SSL* ssl, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned int in_length, void* /*arg*/) {
  TLSTransport* transport = TLSTransport::Of(ssl);
  const bool h2 = transport && transport->Generation().offer_h2;
  static constexpr std::string_view kOurs[] = {"h2", "http/1.1"};
  // Without h2 the search starts at index 1, so "h2" is never picked even if the client offers it.
  for (size_t which = h2 ? 0 : 1; which < std::size(kOurs); ++which) {
    const std::string_view wanted = kOurs[which];
    // The client's list is a run of length bytes, each followed by that many characters. For 8
    // "http/1.1" 2 "h2" (12 bytes) the scan for "h2" visits at 0 and then 9, and picks h2 although
    // it comes second.
    for (unsigned int at = 0; at < in_length;) {
      const unsigned int length = in[at];
      // An entry claiming to run past the end of the list ends the scan before its bytes are read.
      if (at + 1 + length > in_length) break;
      if (std::string_view(reinterpret_cast<const char*>(in + at + 1), length) == wanted) {
        *out = in + at + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + length;
    }
  }
  // A client that sends no ALPN extension does not get here, as OpenSSL then skips the callback.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The names of a set, in order, without repeats: equal sets hold the same
// site.
std::vector<std::string> NameKey(std::vector<std::string> names) {
  // unique drops only neighbouring repeats, so sorting comes first: {b, a, b} becomes {a, b}. The
  // argument is a copy, so the certificate keeps its own order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The value may be of any type, so callers check it before use.
Value Lookup(const TLSSources& sources, std::initializer_list<Value> keys, const Value& entry) {
  Value list = Value::list(keys);
  if (sources.settings) return sources.settings->Get(list, entry);
  return utils::GetValue(Want::Any, list, entry);
}

}  // namespace

// Only the pointers inside sources are copied: the files interface must outlive this object, as
// Resolve uses it again at each Reload.
TLSContext::TLSContext(std::string listener, TLSSources sources, TLSOptions options)
    : listener_(std::move(listener)), sources_(sources), options_(options) {}

TLSContext::~TLSContext() = default;

std::string TLSContext::Resolve(const std::string& path) const {
  if (!sources_.files) return path;
  return sources_.files->GetAbsolutePath(path, {});
}

std::shared_ptr<TLSContext> TLSContext::Load(const Value& tls, const std::string& listener,
                                             const TLSSources& sources, const TLSOptions& options,
                                             std::string* error,
                                             std::vector<std::string>* warnings) {
  std::string unused_error;
  std::vector<std::string> unused_warnings;
  if (!error) error = &unused_error;
  if (!warnings) warnings = &unused_warnings;
  const std::string prefix = "listener \"" + listener + "\": TLS ";
  if (!tls.is_dict()) {
    *error = prefix + "setting \"tls\" is not a dictionary";
    return nullptr;
  }
  // Plain new, since the constructor is private and make_shared could not reach it.
  std::shared_ptr<TLSContext> context(new TLSContext(listener, sources, options));
  const Dict& settings = tls.as_dict();

  // The certificate files: a list of entries, or one entry.
  const Value certificates = settings.get("certificates");
  std::vector<Value> entries;
  if (certificates.is_list()) {
    for (const Value& entry : certificates.as_list()) entries.push_back(entry);
  } else if (certificates.is_dict()) {
    entries.push_back(certificates);
  } else if (!certificates.is_null()) {
    *error = prefix + "setting \"certificates\" is not a list of certificate entries";
    return nullptr;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string which = "certificate entry " + std::to_string(i + 1);
    if (!entries[i].is_dict()) {
      *error = prefix + which + " is not a dictionary";
      return nullptr;
    }
    const Value certificate = Lookup(sources, {"tls_certificate", "certificate"}, entries[i]);
    const Value key = Lookup(sources, {"tls_key", "key"}, entries[i]);
    if (!certificate.is_string() || certificate.as_string().empty()) {
      *error = prefix + which + " names no \"certificate\" file";
      return nullptr;
    }
    if (!key.is_string() || key.as_string().empty()) {
      *error = prefix + which + " names no \"key\" file";
      return nullptr;
    }
    // Kept as configured and resolved in Build, so each Reload looks the paths up afresh.
    context->files_.push_back({certificate.as_string(), key.as_string()});
  }

  // Certificates made here: one for all the names listed.
  const Value self_signed = settings.get("self_signed");
  std::vector<std::string> names;
  if (self_signed.is_string()) {
    names.push_back(self_signed.as_string());
  } else if (self_signed.is_list()) {
    for (const Value& name : self_signed.as_list()) {
      if (!name.is_string()) {
        *error = prefix + "setting \"self_signed\" is not a list of host names";
        return nullptr;
      }
      names.push_back(name.as_string());
    }
  } else if (!self_signed.is_null()) {
    *error = prefix + "setting \"self_signed\" is not a list of host names";
    return nullptr;
  }
  if (!names.empty()) {
    std::string problem;
    auto made = MakeSelfSignedCertificate(names, &problem);
    if (!made) {
      *error = prefix + problem;
      return nullptr;
    }
    // Kept outside the generation so that a Reload serves the same certificate instead of making
    // another.
    context->made_.push_back(std::make_shared<const TLSCertificate>(std::move(*made)));
  }
  // An empty list passes the checks above and is caught here. At least one certificate means at
  // least one set, which NewTransport relies on when it takes sets.front().
  if (context->files_.empty() && context->made_.empty()) {
    *error = prefix + "setting \"tls\" names no certificate";
    return nullptr;
  }

  try {
    context->tickets_ = std::make_shared<TLSTicketKeys>(options.ticket_key_lifetime);
  } catch (const std::exception& failure) {
    *error = prefix + failure.what();
    return nullptr;
  }
  // No lock is needed, as no other thread has this context yet. It is returned only once current_
  // is filled, so NewTransport needs no null check.
  auto generation = context->Build(error, warnings);
  if (!generation) return nullptr;
  context->current_.store(std::move(generation));
  return context;
}

// Fills a fresh Generation and publishes nothing itself. On failure the half-built one is dropped,
// and its destructor frees the contexts made so far.
std::shared_ptr<const TLSContext::Generation> TLSContext::Build(
    std::string* error, std::vector<std::string>* warnings) {
  const std::string prefix = "listener \"" + listener_ + "\": TLS ";
  auto generation = std::make_shared<Generation>();
  generation->tickets = tickets_;
  generation->offer_h2 = options_.offer_h2;
  for (const Source& source : files_) {
    std::string problem;
    std::vector<std::string> notes;
    auto loaded =
        LoadTLSCertificate(Resolve(source.certificate), Resolve(source.key), &problem, &notes);
    // Passed on before the result is checked, so warnings arrive even when loading fails.
    for (const std::string& note : notes) warnings->push_back(prefix + note);
    if (!loaded) {
      *error = prefix + problem;
      return nullptr;
    }
    generation->certificates.push_back(std::make_shared<const TLSCertificate>(std::move(*loaded)));
  }
  for (const auto& made : made_) generation->certificates.push_back(made);

  // Sets by names; a set takes one certificate of each key type.
  std::vector<std::vector<std::string>> keys;
  // With an ECDSA, an RSA and a second RSA certificate for the same names, the first opens set 0,
  // the second joins it, and the third opens set 1. An SSL_CTX has one slot per key type, so a
  // second RSA certificate in set 0 would replace the first.
  for (const auto& certificate : generation->certificates) {
    const int type = EVP_PKEY_get_base_id(certificate->key.get());
    std::vector<std::string> key = NameKey(certificate->names);
    size_t at = 0;
    for (; at < generation->sets.size(); ++at) {
      const auto& types = generation->sets[at].key_types;
      // keys runs parallel to generation->sets: keys[at] is the sorted name list of set at.
      if (keys[at] == key && std::find(types.begin(), types.end(), type) == types.end()) break;
    }
    if (at == generation->sets.size()) {
      Generation::Set set;
      set.ctx = NewPolicyContext(options_, error);
      if (!set.ctx) {
        *error = prefix + *error;
        return nullptr;
      }
      set.names = certificate->names;
      generation->sets.push_back(std::move(set));
      keys.push_back(std::move(key));
    }
    Generation::Set& set = generation->sets[at];
    const std::string& file =
        certificate->certificate_path.empty() ? "self_signed" : certificate->certificate_path;
    ERR_clear_error();
    // The order matters: the chain attaches to the certificate set last, and the private key is
    // checked against that certificate, so a mismatched pair fails here.
    if (SSL_CTX_use_certificate(set.ctx, certificate->leaf.get()) != 1 ||
        SSL_CTX_set1_chain(set.ctx, certificate->chain.get()) != 1 ||
        SSL_CTX_use_PrivateKey(set.ctx, certificate->key.get()) != 1) {
      *error = prefix + "certificate \"" + file + "\" cannot be used: " + TakeOpenSSLError();
      return nullptr;
    }
    set.key_types.push_back(type);
  }
  for (size_t i = 0; i < generation->sets.size(); ++i) {
    Generation::Set& set = generation->sets[i];
    // TicketCallback looks for the keys in the context the connection ended up with; a set without
    // them would fail when sealing a ticket.
    tickets_->Install(set.ctx);
    // "*.example.com" is stored as "example.com" in wildcard. emplace leaves an existing entry
    // alone, so a name found in several sets stays with the earliest.
    for (const std::string& name : set.names) {
      if (name.size() > 2 && name[0] == '*' && name[1] == '.') {
        generation->wildcard.emplace(name.substr(2), i);
      } else {
        generation->exact.emplace(name, i);
      }
    }
  }
  return generation;
}

std::unique_ptr<TLSTransport> TLSContext::NewTransport(int fd) const {
  // Loaded once, so the SSL and the transport belong to the same generation even if a Reload swaps
  // current_ in between.
  std::shared_ptr<const Generation> generation = current_.load();
  SSL* ssl = SSL_new(generation->sets.front().ctx);
  if (ssl && SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  // On failure the transport is still made, with a null ssl: it takes the fd, and its Handshake
  // returns kError.
  if (!ssl) ERR_clear_error();
  // SSL_do_handshake, unlike SSL_accept, does not take the server role by itself.
  if (ssl) SSL_set_accept_state(ssl);
  return std::make_unique<TLSTransport>(fd, ssl, std::move(generation));
}

std::string TLSContext::Reload(std::vector<std::string>* warnings) {
  // Reloads run one at a time, so a slower, older reading cannot overwrite a newer one.
  // NewTransport does not take this lock and never waits for the files.
  std::lock_guard lock(reload_mutex_);
  std::string error;
  std::vector<std::string> ignored;
  auto generation = Build(&error, warnings ? warnings : &ignored);
  if (!generation) return error;
  current_.store(std::move(generation));
  return std::string();
}

void TLSContext::RotateTicketKeys() {
  // Each generation shares this one key object, so open connections are affected too. After two
  // rotations, tickets sealed before the first match neither current nor previous key and lead to
  // a full handshake.
  tickets_->Rotate();
}

}  // namespace qim::drivers
