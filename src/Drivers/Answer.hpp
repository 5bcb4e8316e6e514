// The answer to one request, as any session frames it: the final status, the
// header fields (the handler's, then the server's own: Accept-Ranges, ETag,
// Last-Modified, Content-Range, Date), and the body, which is a text (the
// handler's own, or bytes shared with whoever made them, such as a cached
// page) or a range of an open file.
//
// PrepareAnswer applies what the request asks of the representation: 304 for
// a matching If-None-Match (or, without one, If-Modified-Since), 206 for one
// satisfiable byte range of a file (If-Range decides whether it is honoured),
// 416 for a range wholly beyond the end. It knows nothing of framing: the
// HTTP/1.1 session writes the fields with WriteHTTP1Head, the HTTP/2 session
// hands them to its library.
//
//   Answer answer;
//   PrepareAnswer(writer, conditions, loop_cache, answer);
//   WriteHTTP1Head(answer, 11, true, loop_cache, out);
//   // then answer.body: its Text(), or its file range
//
// The answer refers to the writer's header fields: the writer must outlive
// the writing of the head.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Interfaces/Interfaces.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

// The fields of a request that decide which part of a representation is
// sent, kept as sent (the first of each).
struct RequestConditions {
  bool get = false;
  bool head = false;
  std::optional<std::string> if_none_match;
  std::optional<std::string> if_modified_since;
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  // Every Accept-Encoding field, joined with commas.
  std::optional<std::string> accept_encoding;

  void Clear() {
    get = head = false;
    if_none_match.reset();
    if_modified_since.reset();
    range.reset();
    if_range.reset();
    accept_encoding.reset();
  }
  // Adds an Accept-Encoding field's value.
  void AddAcceptEncoding(std::string_view value);
};

// What a loop keeps from one answer to the next: the Date text (formatted
// once a second), the validators of the last file answered without cached
// ones, and the lines of the last few header fields written (answers repeat
// the same fields). One per loop, used from its thread only.
class AnswerCache {
 public:
  AnswerCache();
  AnswerCache(const AnswerCache&) = delete;
  AnswerCache& operator=(const AnswerCache&) = delete;

  const std::string& Date();
  const std::string& ModifiedDate(std::time_t when);
  const std::string& ETagOf(const interfaces::FileBody& file);
  // The line "Name: value\r\n" a handler's field becomes (the name in its
  // registered spelling, the value made safe), or nothing when the name is
  // not a token.
  std::string_view FieldLine(std::string_view name, std::string_view value);

 private:
  struct FieldLineEntry {
    std::string name, value, line;
  };
  static constexpr size_t kKeptFieldLine = 256;

  std::time_t date_second_ = -1;
  std::string date_;
  std::time_t modified_second_ = 0;
  std::string modified_date_;
  dev_t etag_device_ = 0;
  ino_t etag_inode_ = 0;
  uint64_t etag_size_ = 0;
  int64_t etag_modified_ns_ = 0;
  std::string etag_;
  std::vector<FieldLineEntry> field_lines_;
  size_t next_field_line_ = 0;
  FieldLineEntry field_line_spare_;  // a long field, made and dropped
};

// The body of an answer: a text (the handler's own, bytes shared with
// whoever made them, or the bytes the open-file cache keeps of a file) or the
// range [file_offset, file_offset + file_length) of an open file. It can be
// moved from the loop's answer to the connection or stream that writes it.
struct AnswerBody {
  std::shared_ptr<const interfaces::FileBody> file;
  uint64_t file_offset = 0;
  uint64_t file_length = 0;
  std::string own;
  utils::Value shared;
  std::shared_ptr<const std::string> coded;

  // The text being sent; empty for a file range.
  std::string_view Text() const;
  // The length the head announces.
  uint64_t Length() const { return text_kind == kNoText ? file_length : Text().size(); }
  bool HasFileRange() const { return text_kind == kNoText && file && file_length > 0; }
  // Turns a file range of up to limit bytes into a text (its cached bytes,
  // or one read): a small file costs less sent with its head in one call.
  // False when the file was cut short since its status was read (the
  // promised length cannot be kept).
  bool LoadSmallFile(uint64_t limit);
  void Clear();
  void Swap(AnswerBody& other);

  // Where the text is.
  enum TextKind { kNoText, kOwn, kShared, kKept, kCoded };
  TextKind text_kind = kNoText;
  // The kept bytes' range, for kKept.
  size_t kept_offset = 0;
  size_t kept_length = 0;
};

class Answer {
 public:
  int status = 200;
  // The handler asked for the connection to end after this answer.
  bool close = false;
  // No body and no Content-Length (204, 304).
  bool bodiless = false;
  // Whether the body is sent (not for HEAD, a bodiless status or 416).
  bool send_body = true;
  // The handler's fields that are written, in their order.
  std::vector<const interfaces::HeaderFields::Field*> fields;
  // Whether the handler gave a Date of its own.
  bool has_date = false;
  bool accept_ranges = false;
  // The server's own validators of a file answer; null when the handler set
  // its own or the answer has none.
  const std::string* etag = nullptr;
  const std::string* last_modified = nullptr;
  std::string content_range;
  AnswerBody body;

  // The length the head announces.
  uint64_t ContentLength() const { return body.Length(); }
  void Clear();
};

// Fills answer from what the handler wrote and what the request asks; the
// body moves out of the writer, its fields stay there.
void PrepareAnswer(interfaces::ResponseWriter& writer, const RequestConditions& request,
                   AnswerCache& cache, Answer& answer);

// The status line and header of answer in HTTP/1.x, appended to out (which
// is cleared first): the handler's fields, the server's own, Date,
// Content-Length, and Connection when the connection closes (or, for
// HTTP/1.0, stays open). version: 10 or 11.
void WriteHTTP1Head(const Answer& answer, unsigned version, bool keep_alive, AnswerCache& cache,
                    std::string& out);

// The head of an answer of the server's own (a refused request): the status
// line, Date, Content-Length 0 and Connection: close.
void WriteHTTP1Refusal(int code, AnswerCache& cache, std::string& out);

// The reason phrase of a status code; empty when it has none.
std::string_view ReasonOf(int code);
// name in its registered spelling ("etag" -> "ETag", "content-type" ->
// "Content-Type"), written at out; returns the end of what it wrote.
char* PutFieldName(char* out, std::string_view name);
// Whether text is a token (a field name may be written).
bool IsToken(std::string_view text);

}  // namespace qim::drivers
