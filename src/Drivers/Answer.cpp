/*
 * Turns what a handler left in a ResponseWriter into an Answer and serialises its HTTP/1.x head.
 * PrepareAnswer picks one body source, checks a file's validators against the request's
 * conditions, settles the status and sorts the handler's fields; WriteHTTP1Head then turns that
 * into bytes without deciding anything about the representation. Both lean on AnswerCache, whose
 * references and views last only until the entry behind them is refilled, so one answer's head has
 * to be written before the next answer is prepared with the same cache.
 */
#include "Drivers/Answer.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Drivers/HTTPConditions.hpp"

namespace qim::drivers {

namespace {

namespace http = boost::beast::http;

// Room of a text body kept for the next answer.
constexpr size_t kKeptTextCapacity = 64 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return boost::beast::iequals(a, b);
}

constexpr bool IsTokenCharAt(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Built at compile time, so checking a field name costs one lookup per character.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = IsTokenCharAt(static_cast<unsigned char>(c));
  return table;
}();

// Writes text at out and returns the end of what it wrote.
char* Put(char* out, std::string_view text) {
  // There is no bounds check: whoever calls the Put functions must have sized the buffer for
  // everything that follows.
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// A field value that cannot break the response apart: line breaks and NULs
// become spaces, outer blanks are dropped.
char* PutFieldValue(char* out, std::string_view value) {
  // Trimming comes before the replacement below, so a line break at either end survives as a
  // space. The output is never longer than value, which FieldLine relies on for its buffer size.
  size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return out;
  size_t end = value.find_last_not_of(" \t");
  for (char c : value.substr(begin, end - begin + 1)) {
    *out++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  }
  return out;
}

// The largest uint64_t has 20 digits, so 20 characters of room always suffice. No terminator is
// written.
char* PutNumber(char* out, uint64_t value) {
  return std::to_chars(out, out + 20, value).ptr;
}

// The header fields of a handler's answer that the server treats itself.
enum class OwnField { kNone, kContentLength, kTransferEncoding, kConnection, kContentType, kDate };

// Switching on the length first means a name is compared with at most one known name, and names of
// other lengths with none.
OwnField ClassifyField(std::string_view name) {
  // The usual spelling is compared first: it is the one handlers use.
  auto is = [name](std::string_view known) { return name == known || IEquals(name, known); };
  switch (name.size()) {
    case 4:
      return is("Date") ? OwnField::kDate : OwnField::kNone;
    case 10:
      return is("Connection") ? OwnField::kConnection : OwnField::kNone;
    case 12:
      return is("Content-Type") ? OwnField::kContentType : OwnField::kNone;
    case 14:
      return is("Content-Length") ? OwnField::kContentLength : OwnField::kNone;
    case 17:
      return is("Transfer-Encoding") ? OwnField::kTransferEncoding : OwnField::kNone;
    default:
      return OwnField::kNone;
  }
}

// Registered names whose spelling is not the capitalised words of their
// parts.
constexpr std::array<std::string_view, 8> kSpellings = {
    "ETag", "WWW-Authenticate", "Content-MD5",     "TE",
    "DNT",  "X-XSS-Protection", "X-UA-Compatible", "Content-DPR",
};

// The returned view points at static storage; an empty one means the general capitalisation rule
// applies.
std::string_view RegisteredSpelling(std::string_view name) {
  for (std::string_view known : kSpellings) {
    if (known.size() == name.size() && IEquals(known, name)) return known;
  }
  return {};
}

}  // namespace

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // The cast matters: a plain char may be negative for bytes above 127 and would index before
    // the table.
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// Writes exactly name.size() characters whichever branch is taken, because a registered spelling
// must match in length. Otherwise the first letter and each letter after a hyphen become upper
// case and the rest lower: "x-request-id" becomes "X-Request-Id".
char* PutFieldName(char* out, std::string_view name) {
  if (std::string_view known = RegisteredSpelling(name); !known.empty()) return Put(out, known);
  bool upper = true;
  for (char c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *out++ = c;
    upper = c == '-';
  }
  return out;
}

// Beast gives unknown codes a placeholder phrase, which is turned into an empty view so that it
// never reaches the status line.
std::string_view ReasonOf(int code) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  return reason == "<unknown-status>" ? std::string_view() : reason;
}

AnswerCache::AnswerCache() : field_lines_(8) {}

const std::string& AnswerCache::Date() {
  std::time_t now = std::time(nullptr);
  if (now != date_second_) {
    date_second_ = now;
    date_ = FormatHTTPDate(now);
  }
  return date_;
}

const std::string& AnswerCache::ModifiedDate(std::time_t when) {
  // Zero is a valid modification time and also the initial value, so the emptiness test is what
  // forces the first formatting. ETagOf uses the same test for its zeroed keys.
  if (when != modified_second_ || modified_date_.empty()) {
    modified_second_ = when;
    modified_date_ = FormatHTTPDate(when);
  }
  return modified_date_;
}

const std::string& AnswerCache::ETagOf(const interfaces::FileBody& file) {
  if (file.Device() != etag_device_ || file.Inode() != etag_inode_ || file.Size() != etag_size_ ||
      file.ModifiedNs() != etag_modified_ns_ || etag_.empty()) {
    etag_device_ = file.Device();
    etag_inode_ = file.Inode();
    etag_size_ = file.Size();
    etag_modified_ns_ = file.ModifiedNs();
    etag_.clear();
    file.AppendETag(etag_);
  }
  return etag_;
}

// The lookup is exact and case-sensitive, so "etag" and "ETag" take separate entries that hold the
// same line. The view returned is valid until its entry is reused, so callers copy it at once.
std::string_view AnswerCache::FieldLine(std::string_view name, std::string_view value) {
  for (FieldLineEntry& entry : field_lines_) {
    if (entry.name == name && entry.value == value) return entry.line;
  }
  FieldLineEntry* entry = &field_line_spare_;
  // Up to 256 characters of name and value go into the ring of eight, overwriting the oldest
  // entry. Longer fields use the spare, which the search above never looks at, so they push out no
  // short line.
  if (name.size() + value.size() <= kKeptFieldLine) {
    entry = &field_lines_[next_field_line_];
    next_field_line_ = (next_field_line_ + 1) % field_lines_.size();
  }
  entry->name.assign(name);
  entry->value.assign(value);
  entry->line.clear();
  // For a name that is not a token the line stays empty, and the caller then writes nothing for
  // that field. The 4 extra characters are ": " and the line end.
  if (IsToken(name)) {
    entry->line.resize(name.size() + value.size() + 4);
    char* const start = entry->line.data();
    char* at = PutFieldName(start, name);
    at = Put(at, ": ");
    at = PutFieldValue(at, value);
    at = Put(at, "\r\n");
    entry->line.resize(static_cast<size_t>(at - start));
  }
  return entry->line;
}

std::string_view AnswerBody::Text() const {
  switch (text_kind) {
    case kOwn:
      return own;
    case kShared:
      return shared.as_string();
    case kKept:
      // These bytes belong to the file object, so file must stay set for as long as a kKept text
      // is in use.
      return std::string_view(file->Kept()->bytes).substr(kept_offset, kept_length);
    case kCoded:
      return *coded;
    case kNoText:
      break;
  }
  return {};
}

bool AnswerBody::LoadSmallFile(uint64_t limit) {
  // Nothing to load, or too much, counts as success: the body simply stays as it was.
  if (!HasFileRange() || file_length > limit) return true;
  if (const auto* kept = file->Kept(); kept && kept->has_bytes) {
    // The bytes the open-file cache holds: no read.
    text_kind = kKept;
    kept_offset = static_cast<size_t>(file_offset);
    kept_length = static_cast<size_t>(file_length);
    return true;
  }
  own.resize(static_cast<size_t>(file_length));
  size_t got = 0;
  while (got < own.size()) {
    // pread leaves the descriptor's own position alone and may return less than asked, hence the
    // loop. If 100 bytes were promised and reads give 60 and then 0, got stays at 60 and the
    // result is false; a read error other than EINTR ends the same way.
    ssize_t n = ::pread(file->Descriptor(), own.data() + got, own.size() - got,
                        static_cast<off_t>(file_offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < own.size()) return false;
  text_kind = kOwn;
  file.reset();
  return true;
}

void AnswerBody::Clear() {
  file.reset();
  file_offset = file_length = 0;
  // A large text's room is given back; the usual answer's is kept.
  if (own.capacity() > kKeptTextCapacity) {
    std::string().swap(own);
  } else {
    own.clear();
  }
  shared = utils::Value();
  coded.reset();
  text_kind = kNoText;
  kept_offset = kept_length = 0;
}

void AnswerBody::Swap(AnswerBody& other) {
  std::swap(*this, other);
}

// Repeated fields form one list, as HTTP allows: "gzip" followed by "br" is stored as "gzip, br".
void RequestConditions::AddAcceptEncoding(std::string_view value) {
  if (!accept_encoding) {
    accept_encoding.emplace(value);
  } else {
    accept_encoding->append(", ");
    accept_encoding->append(value);
  }
}

void Answer::Clear() {
  status = 200;
  close = bodiless = false;
  send_body = true;
  fields.clear();
  has_date = accept_ranges = false;
  etag = last_modified = nullptr;
  content_range.clear();
  body.Clear();
}

void PrepareAnswer(interfaces::ResponseWriter& writer, const RequestConditions& request,
                   AnswerCache& cache, Answer& answer) {
  answer.Clear();
  int code = writer.status;
  if (code < 200 || code > 999) {  // not a final status
    writer.Reset();
    code = 500;
  }
  AnswerBody& body = answer.body;
  body.file = std::move(writer.file);
  // The sources are tried in a fixed order: coded bytes, file, shared value, own text. The losing
  // ones are emptied in the writer so that they cannot turn up in a later answer.
  if (writer.coded_body) {
    // Coded bytes in memory stand for the identity body.
    body.file.reset();
    body.coded = std::move(writer.coded_body);
    body.text_kind = AnswerBody::kCoded;
    writer.body.clear();
    writer.shared_body = utils::Value();
  } else if (body.file) {
    body.file_length = body.file->Size();
    writer.body.clear();
    writer.shared_body = utils::Value();
  } else if (!writer.shared_body.is_null()) {
    body.shared = std::move(writer.shared_body);
    writer.shared_body = utils::Value();
    body.text_kind = AnswerBody::kShared;
  } else {
    // The writer's text and the body's swap rooms: both keep theirs for the
    // next answer.
    body.own.swap(writer.body);
    writer.body.clear();
    body.text_kind = AnswerBody::kOwn;
  }

  // What a file adds: its validators and ranges.
  const interfaces::FileBody::KeptForms* kept = body.file ? body.file->Kept() : nullptr;
  // A file already in coded form gets no validators from the server here and no ranges below. A
  // header the handler set itself wins, and the pointer then stays null so that the field is not
  // written twice.
  if (body.file && code == 200 && !writer.coded_file) {
    if (!writer.FindHeader("ETag")) {
      answer.etag = kept ? &kept->etag : &cache.ETagOf(*body.file);
    }
    if (!writer.FindHeader("Last-Modified")) {
      answer.last_modified = kept ? &kept->last_modified
                                  : &cache.ModifiedDate(static_cast<std::time_t>(
                                        body.file->ModifiedNs() / 1'000'000'000));
    }
  }
  // Conditions apply only to a plain 200 for GET or HEAD; any other status the handler chose goes
  // out untouched.
  if (code == 200 && (request.get || request.head)) {
    const std::string* tag = writer.FindHeader("ETag");
    if (!tag) tag = answer.etag;
    const std::string* modified = writer.FindHeader("Last-Modified");
    if (!modified) modified = answer.last_modified;
    bool not_modified = false;
    // The mere presence of If-None-Match switches If-Modified-Since off, even when no tag matches.
    // Equal dates count as not modified, and a date that does not parse never yields 304.
    if (request.if_none_match) {
      not_modified = tag && ETagListMatches(*request.if_none_match, *tag);
    } else if (request.if_modified_since && modified) {
      auto since = ParseHTTPDate(*request.if_modified_since);
      auto changed = ParseHTTPDate(*modified);
      not_modified = since && changed && *changed <= *since;
    }
    if (not_modified) {
      code = 304;
    } else if (body.file && request.get && request.range && !writer.coded_file) {
      bool honour = true;
      if (request.if_range) {
        std::string_view condition = *request.if_range;
        // A quote marks the condition as an entity tag; without one it is read as a date, which
        // must equal the modification date exactly. If the condition fails, the range is ignored
        // and the whole file goes out with 200.
        if (condition.find('"') != std::string_view::npos) {
          honour = tag && StrongETagEquals(condition, *tag);
        } else {
          auto at = ParseHTTPDate(condition);
          auto changed = modified ? ParseHTTPDate(*modified) : std::nullopt;
          honour = at && changed && *at == *changed;
        }
      }
      const uint64_t size = body.file->Size();
      ByteRange range = honour ? ParseRange(*request.range, size) : ByteRange();
      // Both ends are inclusive: first 100 and last 199 of a 1000-byte file give length 100 and
      // "bytes 100-199/1000". Any kind other than the two handled here leaves the full 200 answer
      // in place.
      if (range.kind == ByteRange::kSingle) {
        code = 206;
        body.file_offset = range.first;
        body.file_length = range.last - range.first + 1;
        answer.content_range = "bytes " + std::to_string(range.first) + "-" +
                               std::to_string(range.last) + "/" + std::to_string(size);
      } else if (range.kind == ByteRange::kUnsatisfiable) {
        code = 416;
        answer.content_range = "bytes */" + std::to_string(size);
      }
    }
  }

  answer.status = code;
  answer.bodiless = code == 204 || code == 304;
  answer.accept_ranges = (body.file && code != 304 && !writer.coded_file) || code == 416;
  // In this switch, continue drops the field and break keeps it. Connection is dropped after its
  // wish to close is noted, since the session decides that field itself.
  for (const auto& field : writer.headers) {
    switch (ClassifyField(field.first)) {
      case OwnField::kContentLength:  // the length and framing are the server's own
      case OwnField::kTransferEncoding:
        continue;
      case OwnField::kConnection:
        if (field.second.find("close") != std::string::npos) answer.close = true;
        continue;
      case OwnField::kContentType:
        // Neither status carries the representation that this type describes.
        if (code == 304 || code == 416) continue;
        break;
      case OwnField::kDate:
        answer.has_date = true;
        break;
      case OwnField::kNone:
        break;
    }
    answer.fields.push_back(&field);
  }
  // This must come after accept_ranges, which tests body.file. Clearing also brings the announced
  // length to 0.
  if (code == 416) body.Clear();
  // For HEAD the body stays in place, so Content-Length still reports what GET would have sent.
  answer.send_body = !(request.head || answer.bodiless || code == 416);
}

void WriteHTTP1Head(const Answer& answer, unsigned version, bool keep_alive, AnswerCache& cache,
                    std::string& out) {
  const int code = answer.status;
  const std::string_view reason = ReasonOf(code);
  const std::string& date = cache.Date();
  static const std::string kNone;
  const std::string& etag = answer.etag ? *answer.etag : kNone;
  const std::string& modified = answer.last_modified ? *answer.last_modified : kNone;
  // An upper bound for the whole head, since the writes below go through a raw pointer unchecked.
  // The constants cover the fixed text and numbers, and the 20 per field covers its separators; a
  // new header line here needs its length added. The final resize cuts off what was not used.
  size_t room = 64 + reason.size() + etag.size() + answer.content_range.size() + date.size() +
                modified.size() + 160;
  for (const auto* field : answer.fields) room += field->first.size() + field->second.size() + 20;
  out.resize(room);
  char* const start = out.data();
  char* at = Put(start, version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  at = PutNumber(at, static_cast<uint64_t>(code));
  *at++ = ' ';
  // A code without a phrase, such as 299, gives "HTTP/1.1 299 status code 299".
  if (reason.empty()) {
    at = Put(at, "status code ");
    at = PutNumber(at, static_cast<uint64_t>(code));
  } else {
    at = Put(at, reason);
  }
  at = Put(at, "\r\n");
  for (const auto* field : answer.fields)
    at = Put(at, cache.FieldLine(field->first, field->second));
  if (answer.accept_ranges) at = Put(at, "Accept-Ranges: bytes\r\n");
  if (!etag.empty()) {
    at = Put(at, "ETag: ");
    at = Put(at, etag);
    at = Put(at, "\r\n");
  }
  if (answer.last_modified) {
    at = Put(at, "Last-Modified: ");
    at = Put(at, modified);
    at = Put(at, "\r\n");
  }
  if (!answer.content_range.empty()) {
    at = Put(at, "Content-Range: ");
    at = Put(at, answer.content_range);
    at = Put(at, "\r\n");
  }
  if (!answer.has_date) {
    at = Put(at, "Date: ");
    at = Put(at, date);
    at = Put(at, "\r\n");
  }
  if (!answer.bodiless) {
    at = Put(at, "Content-Length: ");
    at = PutNumber(at, answer.ContentLength());
    at = Put(at, "\r\n");
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only the departure from
  // each default is spelled out, plus an explicit close for 1.0.
  if (!keep_alive) {
    at = Put(at, "Connection: close\r\n");
  } else if (version < 11) {
    at = Put(at, "Connection: keep-alive\r\n");
  }
  at = Put(at, "\r\n");
  out.resize(static_cast<size_t>(at - start));
}

// Builds by appending, as refusals have no handler fields to size for. A code without a phrase
// leaves nothing after the space.
void WriteHTTP1Refusal(int code, AnswerCache& cache, std::string& out) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out += ReasonOf(code);
  out += "\r\nDate: ";
  out += cache.Date();
  out += "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace qim::drivers
