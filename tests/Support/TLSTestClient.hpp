// Clients for TLS tests: an OpenSSL client in the test's own process (every
// knob: versions, suites, signature algorithms, SNI, ALPN, a session to
// resume, renegotiation), and outside programs (openssl s_client, python3)
// run with pipes. Every wait is bounded by a generous guard, so a test that
// goes wrong fails instead of hanging.
//
//   TLSClientOptions options;
//   options.server_name = "docs.localhost";
//   TestTLSClient client(port, options);
//   ASSERT_TRUE(client.Handshake()) << client.error;
//   EXPECT_EQ(client.PeerName(), "site");
//   EXPECT_EQ(client.Ask("alpn"), "http/1.1");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qim::testing {

struct TLSClientOptions {
  std::string server_name;  // SNI; empty sends none
  int min_version = 0;      // TLS1_VERSION ... (0: OpenSSL's default)
  int max_version = 0;
  std::string ciphers;       // TLS 1.2 and below
  std::string ciphersuites;  // TLS 1.3
  std::string sigalgs;
  std::vector<std::string> alpn;
  std::string ca_pem;              // when set, the chain (and server_name) is verified
  SSL_SESSION* session = nullptr;  // to resume
};

class TestTLSClient {
 public:
  TestTLSClient(uint16_t port, const TLSClientOptions& options) {
    // A write after the server closed gives an error, not the signal.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Old protocols and weak suites are allowed here, so that refusing them
    // is the server's doing.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, options.min_version);
    SSL_CTX_set_max_proto_version(ctx_, options.max_version);
    if (!options.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str());
    if (!options.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx_, options.ciphersuites.c_str());
    if (!options.sigalgs.empty()) SSL_CTX_set1_sigalgs_list(ctx_, options.sigalgs.c_str());
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, [](SSL* ssl, SSL_SESSION* session) {
      auto* self = static_cast<TestTLSClient*>(SSL_get_app_data(ssl));
      if (self->session_) SSL_SESSION_free(self->session_);
      self->session_ = session;
      return 1;  // kept
    });
    if (!options.ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(options.ca_pem.data(), static_cast<int>(options.ca_pem.size()));
      X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      X509_free(ca);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_);
    if (!options.server_name.empty()) {
      SSL_set_tlsext_host_name(ssl_, options.server_name.c_str());
      if (!options.ca_pem.empty()) SSL_set1_host(ssl_, options.server_name.c_str());
    }
    if (!options.alpn.empty()) {
      std::string wire;
      for (const std::string& protocol : options.alpn) {
        wire += static_cast<char>(protocol.size());
        wire += protocol;
      }
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (options.session) SSL_set_session(ssl_, options.session);
  }

  ~TestTLSClient() {
    // A client that leaves without close_notify spoils its session for
    // resumption (OpenSSL's rule): leave as s_client does.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ERR_clear_error();
    if (session_) SSL_SESSION_free(session_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  TestTLSClient(const TestTLSClient&) = delete;
  TestTLSClient& operator=(const TestTLSClient&) = delete;

  // The handshake; false with error set (the reason of the failure, such as
  // "tlsv1 alert protocol version" for the server's alert).
  bool Handshake() {
    if (!connected_) {
      error = "connect failed";
      return false;
    }
    ERR_clear_error();
    if (SSL_connect(ssl_) == 1) return true;
    error = Reason();
    return false;
  }

  // Sends a line and returns the answer line (without its "\n"); nothing
  // when the connection ended first.
  std::optional<std::string> Ask(const std::string& line) {
    if (!Send(line + "\n")) return std::nullopt;
    return ReadLine();
  }
  bool Send(const std::string& data) {
    ERR_clear_error();
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      char chunk[4096];
      const int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) {
        error = Reason();
        return std::nullopt;
      }
      buffered_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Reads up to n bytes (fewer when the stream ends); each chunk goes to
  // take, so that nothing need be kept.
  template <class Take>
  uint64_t ReadBytes(uint64_t n, Take take) {
    uint64_t got = 0;
    if (!buffered_.empty()) {
      const size_t first = static_cast<size_t>(std::min<uint64_t>(n, buffered_.size()));
      take(buffered_.data(), first);
      buffered_.erase(0, first);
      got += first;
    }
    std::vector<char> chunk(64 * 1024);
    while (got < n) {
      const int want = static_cast<int>(std::min<uint64_t>(n - got, chunk.size()));
      const int r = SSL_read(ssl_, chunk.data(), want);
      if (r <= 0) break;
      take(chunk.data(), static_cast<size_t>(r));
      got += static_cast<uint64_t>(r);
    }
    return got;
  }
  // Whether the server ended the stream with close_notify.
  bool ReadsCloseNotify() {
    char byte;
    ERR_clear_error();
    const int n = SSL_read(ssl_, &byte, 1);
    return n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }

  std::string Version() const { return SSL_get_version(ssl_); }
  std::string Cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }
  bool Reused() const { return SSL_session_reused(ssl_) == 1; }
  std::string Protocol() const {
    const unsigned char* data = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &data, &length);
    return std::string(reinterpret_cast<const char*>(data), length);
  }
  // The common name of the server's certificate, and its key type
  // ("id-ecPublicKey", "rsaEncryption").
  std::string PeerName() const {
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer) return "";
    char name[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    return name;
  }
  std::string PeerKeyType() const {
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer) return "";
    return OBJ_nid2ln(EVP_PKEY_get_base_id(X509_get0_pubkey(peer)));
  }
  // The last session the server gave (a ticket); owned by the caller.
  // Tickets of TLS 1.3 come after the handshake: one exchange fetches them.
  // A TLS 1.2 ticket renewed on resumption updates the session in use.
  SSL_SESSION* TakeSession() {
    SSL_SESSION* session = session_ ? session_ : SSL_get1_session(ssl_);
    session_ = nullptr;
    return session;
  }
  SSL* Raw() { return ssl_; }
  int Descriptor() const { return fd_; }

  std::string error;

 private:
  std::string Reason() {
    const unsigned long code = ERR_peek_last_error();
    std::string reason;
    if (code != 0) {
      const char* text = ERR_reason_error_string(code);
      reason = text ? text : "error " + std::to_string(ERR_GET_REASON(code));
    } else {
      reason = "closed (" + std::string(std::strerror(errno)) + ")";
    }
    ERR_clear_error();
    return reason;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  SSL_SESSION* session_ = nullptr;
  std::string buffered_;
};

// A program run with its standard input and output on pipes (standard
// error joins the output).
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& words) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~ChildProcess() {
    CloseInput();
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  void Write(const std::string& text) {
    [[maybe_unused]] auto written = ::write(input_, text.data(), text.size());
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Reads the output until it holds text (true) or ends (false).
  bool WaitFor(const std::string& text) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (output.find(text) == std::string::npos) {
      if (!ReadSome(guard)) return false;
    }
    return true;
  }
  // Reads the output to its end and waits for the exit; the exit status.
  int Wait() {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadSome(guard)) {
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string output;

 private:
  bool ReadSome(std::chrono::steady_clock::time_point guard) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        guard - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return false;
    output.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
};

}  // namespace qim::testing
