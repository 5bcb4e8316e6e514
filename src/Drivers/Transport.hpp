// The byte stream a session speaks over: a connected, non-blocking socket,
// in clear text (PlainTransport) or through TLS.
//
// A session never knows which transport it runs on. It reads into its own
// buffer, writes header and body pieces with one vectored call, and sends a
// range of an open file; every call returns at once with what it did and, when
// it could do nothing more, what it waits for:
//
//   IOResult r = transport.Read(buffer, size);
//   if (r.status == IOStatus::kWantRead) { ... wait for the socket's next event ... }
//
// The transport owns the descriptor and closes it when it goes. The socket is
// registered with the loop once, edge-triggered for reading and writing, by
// the connection that holds the transport; the transport is told of the
// socket's events (OnEvents) so that it knows what it may try without an
// event (a read that came back short means the input is drained until the
// next event, and no read is tried that can only fail).
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qim::drivers {

enum class IOStatus {
  kOk,         // bytes moved (count > 0), or the step is complete
  kWantRead,   // nothing more until the socket is readable again
  kWantWrite,  // nothing more until the socket is writable again
  kEnd,        // the peer ended the stream (reads), or the file ended (SendFile)
  kError,      // the stream is broken: close it
};

struct IOResult {
  IOStatus status = IOStatus::kOk;
  size_t count = 0;  // bytes read, written or sent
  // For reads: the source held no more than this for now (the next read
  // would only wait); the session may wait for an event instead of trying.
  bool drained = false;
};

class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  int Descriptor() const { return fd_; }

  // What the socket's last event allows: EPOLLIN and the like.
  void OnEvents(uint32_t events);
  // Whether a read may be tried without waiting for an event.
  bool Readable() const { return readable_ || HasBuffered(); }
  bool Writable() const { return writable_; }
  // Whether the peer has ended its input (or the connection failed).
  bool Ended() const { return ended_; }

  // The opening of the stream (a TLS handshake); clear text is open at once.
  virtual IOResult Handshake() { return {}; }
  // Reads up to size bytes.
  virtual IOResult Read(char* data, size_t size) = 0;
  // Writes the pieces in order, as much as the stream takes now. more: further
  // bytes follow at once (the stream may hold these back to fill a packet).
  virtual IOResult Write(const iovec* parts, int count, bool more) = 0;
  // Sends up to length bytes of the open file fd from offset. kEnd when the
  // file ends before any byte could be sent (it was cut short).
  virtual IOResult SendFile(int fd, uint64_t offset, size_t length) = 0;
  // Ends the sending side (after the last answer); reading may go on.
  virtual void ShutdownWrite() = 0;
  // Decrypted bytes waiting inside the transport that the socket's events do
  // not announce.
  virtual bool HasBuffered() const { return false; }
  // The application protocol the handshake chose ("h2", "http/1.1"); empty
  // when nothing was negotiated.
  virtual std::string_view Protocol() const { return {}; }
  // Whether the stream is encrypted.
  virtual bool Secure() const { return false; }
  // Whether a request for host may be answered on this stream: false when the
  // handshake chose a certificate by the name the client asked for and host
  // is not one of that certificate's names.
  virtual bool CoversHost(std::string_view /*host*/) const { return true; }

 protected:
  // Marks the source drained: the next read waits for an event.
  void SetDrained() { readable_ = false; }
  void SetBlocked() { writable_ = false; }

  int fd_;

 private:
  bool readable_ = true;
  bool writable_ = true;
  bool ended_ = false;
};

// TCP in clear text: recv, sendmsg and sendfile on the socket.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(int fd) : Transport(fd) {}
  IOResult Read(char* data, size_t size) override;
  IOResult Write(const iovec* parts, int count, bool more) override;
  IOResult SendFile(int fd, uint64_t offset, size_t length) override;
  void ShutdownWrite() override;
};

}  // namespace qim::drivers
