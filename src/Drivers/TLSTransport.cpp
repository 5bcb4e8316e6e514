#include "Drivers/TLSTransport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "Drivers/TLSCertificate.hpp"
#include "Utils/FileState.hpp"

namespace qim::drivers {

namespace {

// The largest plaintext of one TLS record.
constexpr size_t kRecord = 16 * 1024;

// The buffer a thread gathers small pieces and file pieces in before they
// are sealed. Nothing is kept in it between calls, so one per thread serves
// every connection of its loop.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique<char[]>(kRecord);
  return buffer.get();
}

// What a clear-text request to the TLS port gets.
constexpr std::string_view kClearTextBody = "This port speaks HTTPS: ask for https:// instead.\n";

std::string ClearTextAnswer() {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  std::string answer = "HTTP/1.1 400 Bad Request\r\nDate: ";
  answer += date;
  answer += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  answer += std::to_string(kClearTextBody.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += kClearTextBody;
  return answer;
}

// The protocols ALPN may choose, as texts that outlive the connection.
std::string_view ProtocolOf(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  const std::string_view chosen(reinterpret_cast<const char*>(data), length);
  if (chosen == "h2") return "h2";
  if (chosen == "http/1.1") return "http/1.1";
  return {};
}

}  // namespace

// Told of every call on the socket's BIO; remembers whether its last read
// came back short (or failed), which means the socket held nothing more.
long TLSTransport::OnSocketCall(BIO* bio, int operation, const char* /*data*/, size_t length,
                                int /*argi*/, long /*argl*/, int result, size_t* processed) {
  if (operation == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* transport = reinterpret_cast<TLSTransport*>(BIO_get_callback_arg(bio));
    transport->socket_drained_ = result <= 0 || (processed && *processed < length);
  }
  return result;
}

TLSTransport::TLSTransport(int fd, SSL* ssl,
                           std::shared_ptr<const TLSContext::Generation> generation)
    : Transport(fd), ssl_(ssl), generation_(std::move(generation)) {
  if (!ssl_) return;
  SSL_set_app_data(ssl_, this);
  if (BIO* socket = SSL_get_rbio(ssl_)) {
    BIO_set_callback_arg(socket, reinterpret_cast<char*>(this));
    BIO_set_callback_ex(socket, &TLSTransport::OnSocketCall);
  }
}

TLSTransport::~TLSTransport() {
  // Nothing more goes out: a connection closed without ShutdownWrite ends
  // without close_notify.
  if (ssl_) SSL_free(ssl_);
}

TLSTransport* TLSTransport::Of(const SSL* ssl) {
  return static_cast<TLSTransport*>(SSL_get_app_data(const_cast<SSL*>(ssl)));
}

IOResult TLSTransport::Failed(int result) {
  const int error = SSL_get_error(ssl_, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      SetDrained();
      return {IOStatus::kWantRead, 0, true};
    case SSL_ERROR_WANT_WRITE:
      SetBlocked();
      return {IOStatus::kWantWrite, 0, false};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {IOStatus::kEnd, 0, true};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      // The peer went without a word (during the handshake).
      if (errno == 0) return {IOStatus::kEnd, 0, true};
      return {IOStatus::kError, 0, true};
    default:
      ERR_clear_error();
      return {IOStatus::kError, 0, true};
  }
}

IOResult TLSTransport::Handshake() {
  switch (stage_) {
    case Stage::kOpen:
      return {};
    case Stage::kClearText:
      return {IOStatus::kEnd, 0, true};
    case Stage::kBroken:
      return {IOStatus::kError, 0, true};
    case Stage::kStart: {
      if (!ssl_) {
        stage_ = Stage::kBroken;
        return {IOStatus::kError, 0, true};
      }
      // The first byte tells TLS (a handshake record) from clear text.
      unsigned char first = 0;
      ssize_t n;
      do {
        n = ::recv(fd_, &first, 1, MSG_PEEK);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          SetDrained();
          return {IOStatus::kWantRead, 0, true};
        }
        stage_ = Stage::kBroken;
        return {IOStatus::kError, 0, true};
      }
      if (n == 0) return {IOStatus::kEnd, 0, true};
      if (first >= 'A' && first <= 'Z') return AnswerClearText();  // "GET /", "POST /", ...
      if (first != 0x16) {
        stage_ = Stage::kBroken;
        return {IOStatus::kError, 0, true};
      }
      stage_ = Stage::kHandshake;
      [[fallthrough]];
    }
    case Stage::kHandshake: {
      errno = 0;
      const int result = SSL_do_handshake(ssl_);
      if (result == 1) {
        stage_ = Stage::kOpen;
        protocol_ = ProtocolOf(ssl_);
        return {};
      }
      IOResult failed = Failed(result);
      if (failed.status == IOStatus::kError || failed.status == IOStatus::kEnd) {
        stage_ = Stage::kBroken;
      }
      return failed;
    }
  }
  return {IOStatus::kError, 0, true};
}

IOResult TLSTransport::AnswerClearText() {
  stage_ = Stage::kClearText;
  // Take what the request sent so far, so that closing does not reset the
  // connection under the answer; the session drains the rest.
  char* buffer = Scratch();
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::recv(fd_, buffer, kRecord, 0);
    if (n <= 0) break;
  }
  const std::string answer = ClearTextAnswer();
  ssize_t sent;
  do {
    sent = ::send(fd_, answer.data(), answer.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  ::shutdown(fd_, SHUT_WR);
  return {IOStatus::kEnd, 0, true};
}

IOResult TLSTransport::Read(char* data, size_t size) {
  if (stage_ == Stage::kClearText) {
    // Draining after the clear-text answer: the bytes are the session's to
    // drop.
    ssize_t n;
    do {
      n = ::recv(fd_, data, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetDrained();
        return {IOStatus::kWantRead, 0, true};
      }
      return {IOStatus::kError, 0, true};
    }
    if (n == 0) return {IOStatus::kEnd, 0, true};
    return {IOStatus::kOk, static_cast<size_t>(n), false};
  }
  if (stage_ != Stage::kOpen) {
    IOResult opened = Handshake();
    if (opened.status != IOStatus::kOk) return opened;
  }
  if (shutdown_pending_) {
    IOResult flushed = FlushShutdown();
    if (flushed.status == IOStatus::kError) return flushed;
  }
  if (read_end_ != IOStatus::kOk) return {read_end_, 0, true};
  size_t got = 0;
  while (got < size) {
    const int chunk = static_cast<int>(std::min<size_t>(size - got, INT_MAX));
    errno = 0;
    const int n = SSL_read(ssl_, data + got, chunk);
    if (n > 0) {
      got += static_cast<size_t>(n);
      utils::NoteInput();
      // Nothing left inside OpenSSL, and the socket's last read came back
      // short: the socket was empty then, and what comes later raises an
      // event. No read that can only fail (but the end of the input, once
      // announced, is read as such: no event will announce it again).
      if (socket_drained_ && !Ended() && !SSL_has_pending(ssl_)) {
        SetDrained();
        return {IOStatus::kOk, got, true};
      }
      continue;
    }
    IOResult failed = Failed(n);
    if (failed.status == IOStatus::kWantRead || failed.status == IOStatus::kWantWrite) {
      if (got == 0) return failed;
      return {IOStatus::kOk, got, failed.status == IOStatus::kWantRead};
    }
    // The end, or a broken stream: what came before it first.
    read_end_ = failed.status;
    if (got == 0) return {read_end_, 0, true};
    return {IOStatus::kOk, got, false};
  }
  return {IOStatus::kOk, got, false};
}

IOResult TLSTransport::WriteRecord(const char* data, size_t length) {
  errno = 0;
  const int n = SSL_write(ssl_, data, static_cast<int>(length));
  if (n > 0) {
    pending_ = 0;
    return {IOStatus::kOk, static_cast<size_t>(n)};
  }
  IOResult failed = Failed(n);
  if (failed.status == IOStatus::kWantWrite || failed.status == IOStatus::kWantRead) {
    pending_ = length;
    failed.drained = false;
    return failed;
  }
  stage_ = Stage::kBroken;
  return {IOStatus::kError, 0};
}

IOResult TLSTransport::Write(const iovec* parts, int count, bool /*more*/) {
  if (stage_ != Stage::kOpen) return {IOStatus::kError, 0};
  // A cursor over the pieces: the piece and the offset in it.
  int at = 0;
  size_t offset = 0;
  auto skip_empty = [&] {
    while (at < count && offset == parts[at].iov_len) {
      ++at;
      offset = 0;
    }
  };
  auto advance = [&](size_t n) {
    while (n > 0 && at < count) {
      const size_t step = std::min(n, parts[at].iov_len - offset);
      offset += step;
      n -= step;
      skip_empty();
    }
  };
  // Copies up to limit bytes from the cursor on (without moving it).
  auto gather = [&](char* into, size_t limit) {
    size_t copied = 0;
    int piece = at;
    size_t from = offset;
    while (copied < limit && piece < count) {
      const size_t step = std::min(limit - copied, parts[piece].iov_len - from);
      std::memcpy(into + copied, static_cast<const char*>(parts[piece].iov_base) + from, step);
      copied += step;
      ++piece;
      from = 0;
    }
    return copied;
  };
  skip_empty();

  size_t total = 0;
  while (at < count) {
    const char* data = static_cast<const char*>(parts[at].iov_base) + offset;
    const size_t here = parts[at].iov_len - offset;
    // The record sealed last time goes first, at its length.
    const size_t want = pending_ ? pending_ : kRecord;
    size_t length = want;
    if (here < want) {
      if (pending_ == 0 && at + 1 == count) {
        length = here;  // the last piece: sent from where it lies
      } else {
        // Small pieces are gathered into one record.
        char* scratch = Scratch();
        length = gather(scratch, want);
        if (length < pending_) {
          stage_ = Stage::kBroken;  // the sealed bytes were not offered again
          return {IOStatus::kError, 0};
        }
        data = scratch;
      }
    }
    IOResult wrote = WriteRecord(data, length);
    if (wrote.status != IOStatus::kOk) {
      if (total > 0 && wrote.status != IOStatus::kError) return {IOStatus::kOk, total};
      return wrote;
    }
    total += wrote.count;
    advance(wrote.count);
  }
  return {IOStatus::kOk, total};
}

IOResult TLSTransport::SendFile(int fd, uint64_t offset, size_t length) {
  if (stage_ != Stage::kOpen) return {IOStatus::kError, 0};
#ifndef OPENSSL_NO_KTLS
  if (pending_ == 0 && BIO_get_ktls_send(SSL_get_wbio(ssl_))) {
    errno = 0;
    const ossl_ssize_t n = SSL_sendfile(ssl_, fd, static_cast<off_t>(offset), length, 0);
    if (n > 0) return {IOStatus::kOk, static_cast<size_t>(n)};
    if (n == 0) return {IOStatus::kEnd, 0};
    IOResult failed = Failed(static_cast<int>(n));
    if (failed.status == IOStatus::kWantWrite) return failed;
    stage_ = Stage::kBroken;
    return {IOStatus::kError, 0};
  }
#endif
  char* buffer = Scratch();
  size_t sent = 0;
  while (sent < length) {
    const size_t want = pending_ ? pending_ : std::min(length - sent, kRecord);
    if (want > length - sent) {
      stage_ = Stage::kBroken;  // the sealed bytes were not asked for again
      return {IOStatus::kError, 0};
    }
    size_t got = 0;
    while (got < want) {
      const ssize_t n =
          ::pread(fd, buffer + got, want - got, static_cast<off_t>(offset + sent + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {IOStatus::kError, 0};
      if (n == 0) break;  // the file was cut short
      got += static_cast<size_t>(n);
    }
    if (got == 0) return sent > 0 ? IOResult{IOStatus::kOk, sent} : IOResult{IOStatus::kEnd, 0};
    if (pending_ && got < pending_) {
      stage_ = Stage::kBroken;
      return {IOStatus::kError, 0};
    }
    IOResult wrote = WriteRecord(buffer, got);
    if (wrote.status != IOStatus::kOk) {
      if (sent > 0 && wrote.status != IOStatus::kError) return {IOStatus::kOk, sent};
      return wrote;
    }
    sent += wrote.count;
  }
  return {IOStatus::kOk, sent};
}

IOResult TLSTransport::FlushShutdown() {
  errno = 0;
  const int result = SSL_shutdown(ssl_);
  if (result >= 0) {
    shutdown_pending_ = false;
    ::shutdown(fd_, SHUT_WR);
    return {};
  }
  IOResult failed = Failed(result);
  if (failed.status == IOStatus::kWantWrite) return failed;
  shutdown_pending_ = false;
  ::shutdown(fd_, SHUT_WR);
  return {IOStatus::kError, 0};
}

void TLSTransport::ShutdownWrite() {
  switch (stage_) {
    case Stage::kOpen:
      shutdown_pending_ = true;
      FlushShutdown();
      return;
    case Stage::kClearText:
      return;  // shut already
    default:
      ::shutdown(fd_, SHUT_WR);
      return;
  }
}

bool TLSTransport::HasBuffered() const {
  return stage_ == Stage::kOpen && SSL_pending(ssl_) > 0;
}

bool TLSTransport::CoversHost(std::string_view host) const {
  // No name chosen, or no host asked for (a request without Host is the
  // session's to refuse): nothing is misdirected.
  if (!chosen_names_ || host.empty()) return true;
  // Without the port: "name:443", "[::1]:443".
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  const std::string key = TLSHostKey(host);
  return std::any_of(chosen_names_->begin(), chosen_names_->end(),
                     [&](const std::string& name) { return TLSNameCovers(name, key); });
}

bool TLSTransport::KernelTLS() const {
#ifndef OPENSSL_NO_KTLS
  return ssl_ && stage_ == Stage::kOpen && BIO_get_ktls_send(SSL_get_wbio(ssl_));
#else
  return false;
#endif
}

std::string_view TLSTransport::Version() const {
  return ssl_ ? SSL_get_version(ssl_) : "";
}

std::string_view TLSTransport::Cipher() const {
  const SSL_CIPHER* cipher = ssl_ ? SSL_get_current_cipher(ssl_) : nullptr;
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

bool TLSTransport::Resumed() const {
  return ssl_ && SSL_session_reused(ssl_) == 1;
}

}  // namespace qim::drivers
