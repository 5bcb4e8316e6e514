// Content codings: which coding an answer goes out in, and its bytes in it.
//
// Three codings, the ones browsers accept: br (brotli), zstd and gzip. The
// answer layer asks, for each answer:
//
//   CodingDecision decision = DecideCoding(facts, settings);
//   if (decision.vary) ... add Vary: Accept-Encoding (AddVaryAcceptEncoding);
//   for (Coding coding : decision.codings) {
//     ... the coded bytes: a precompressed sibling, a kept variant, or
//     std::optional<std::string> bytes = Encode(coding, identity, CodingLevel::kFast);
//     ... its validator: CodedETag(identity_etag, coding), compared with
//     If-None-Match (ETagListMatches) in place of the identity one.
//   }
//
// The choice follows the request's Accept-Encoding and its q-values: q=0
// excludes a coding, "*" stands for every coding the header does not name,
// and among the codings of the highest q the server's order decides (br,
// zstd, gzip by default). "identity;q=0" is honoured by compressing when the
// answer can be compressed; when it cannot, identity goes out anyway (never a
// 406). Identity is preferred only when the header names it with a q higher
// than every acceptable coding's. A header that cannot be read is read as far
// as it can be: an element whose q-value is malformed counts as q=0 (never
// sent), unknown codings and parameters are passed over. Without the header,
// identity.
//
// zstd frames are made with a window of at most 8 MiB (browsers refuse
// larger ones); brotli with the standard 4 MiB window; gzip is zlib's deflate
// in the gzip wrapper (RFC 1952), without a file name or time.
//
// Every function here is a plain function of its inputs, safe on any thread.
// Encode at CodingLevel::kKeep is slow (tens of MB per second down to a few):
// never on an event loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Utils/Value.hpp"

namespace qim::interfaces {
class SettingsInterface;
}

namespace qim::drivers {

enum class Coding : uint8_t { kIdentity = 0, kBrotli = 1, kZstd = 2, kGzip = 3 };
inline constexpr size_t kCodingCount = 4;

// The Content-Encoding token: "br", "zstd", "gzip"; "identity" for identity.
std::string_view CodingToken(Coding coding);
// The coding a token names, any case: "br", "zstd", "gzip" (and its old
// name "x-gzip"), "identity"; nothing for any other.
std::optional<Coding> ParseCoding(std::string_view token);

// Up to three codings, each at most once, best first: the server's order of
// preference, or the codings acceptable for one request.
class CodingList {
 public:
  CodingList() = default;
  // br, zstd, gzip.
  static CodingList Default();
  // From a text ("br, gzip") or a list of texts (["br", "gzip"]); unknown
  // names, identity and repeats are left out. Nothing when the value is of
  // another kind. An empty list is a valid order: nothing is compressed.
  static std::optional<CodingList> FromValue(const Value& value);

  // Adds coding at the end unless it is identity or already there.
  void Add(Coding coding);
  bool Contains(Coding coding) const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Coding operator[](size_t i) const { return codings_[i]; }
  const Coding* begin() const { return codings_.data(); }
  const Coding* end() const { return codings_.data() + size_; }
  bool operator==(const CodingList& other) const;

 private:
  std::array<Coding, 3> codings_{};
  uint8_t size_ = 0;
};

// The codings of order that an Accept-Encoding value accepts, best first:
// by q-value, ties in the order given. accept_encoding null: the header is
// absent (nothing accepted). Identity is left out; see PrefersIdentity.
CodingList AcceptedCodings(const std::string_view* accept_encoding, const CodingList& order);
// Whether the header names identity with a q-value higher than that of
// every coding it accepts from order (then identity goes out).
bool PrefersIdentity(std::string_view accept_encoding, const CodingList& order);
// The one coding to send when every coding of order can be made: the first
// of AcceptedCodings, or identity (none accepted, or identity preferred).
Coding ChooseCoding(const std::string_view* accept_encoding, const CodingList& order);

// Whether a Content-Type names text-like content worth compressing: text/*,
// JavaScript, JSON and XML (their +json and +xml kinds too: web manifests,
// feeds), SVG, WebAssembly, and the font types that are not compressed
// already (TrueType, OpenType, collections, EOT; not WOFF or WOFF2).
// Parameters (charset) and case do not matter.
bool IsCompressibleType(std::string_view content_type);
// Whether a Cache-Control value holds the no-transform directive.
bool HasNoTransform(std::string_view cache_control);

// How hard the encoders work. Measured on the example site's style sheet
// (16 KB) and a 290 KB text, one core:
//
//   brotli  5: 4097 B  0.5 ms | 81790 B  10 ms    9: 4066 B  0.7 ms | 78545 B  48 ms
//   zstd    4: 4407 B  0.1 ms | 88475 B   2 ms   19: 4183 B  5.0 ms | 75252 B 108 ms
//   gzip    6: 4371 B  0.3 ms | 87194 B  12 ms    9: 4359 B  0.3 ms | 86936 B  18 ms
//
// brotli 9 is brotli -q 9 to the byte (the window fitted to the input, as
// the tool fits it), zstd 19 is zstd -19, gzip 9 is gzip -9 -n.
enum class CodingLevel {
  // Files coded on the fly and kept in the variant cache: brotli 5, zstd 4,
  // gzip 6. Within 1% (brotli, gzip) and 5 to 15% (zstd) of the best sizes,
  // at a tenth of the time or less.
  kFast,
  // Pages, coded once per rendering and kept: brotli 9, zstd 19, gzip 9;
  // above kLargeKeptInput brotli 8 and zstd 16 (within 2%, a third to a
  // half of the time).
  kKeep,
};
inline constexpr size_t kLargeKeptInput = size_t{256} << 10;
// The largest input worth coding on an event loop at CodingLevel::kFast
// (about half a millisecond of brotli); larger ones go to a worker.
inline constexpr size_t kInlineCodingLimit = size_t{16} << 10;
// The bytes of input in coding; identity gives input as it is. Nothing when
// the library fails (memory) or, for zstd, the frame would need a window
// larger than kMaxZstdWindow.
std::optional<std::string> Encode(Coding coding, std::string_view input, CodingLevel level);
// The largest window a zstd frame of ours asks its decoder for.
inline constexpr uint64_t kMaxZstdWindow = uint64_t{8} << 20;
// The window a zstd frame asks for (its frame header), or nothing when the
// bytes do not start with a zstd frame header.
std::optional<uint64_t> ZstdFrameWindow(std::string_view frame);

// The strong validator of the coded bytes: the identity ETag with "-" and
// the coding's token inside its closing quote ("abc" → "abc-br"); a weak
// tag keeps its W/. Identity, or a value that is not a quoted tag, is
// returned as it is. The identity tags Qim makes are hexadecimal digits and
// dashes, so a coded tag never equals another resource's identity tag.
std::string CodedETag(std::string_view etag, Coding coding);
// The same, appended to out.
void AppendCodedETag(std::string& out, std::string_view etag, Coding coding);

// The Vary value to send: Accept-Encoding added to what the handler set
// (null: nothing), unless that already names it or is "*".
std::string AddVaryAcceptEncoding(const std::string* vary);

// The content coding settings of a server, with their defaults.
struct CodingSettings {
  // "compression": false turns content coding off.
  bool enabled = true;
  // "compression_order": the codings offered, preferred first.
  CodingList order = CodingList::Default();
  // "compression_min_size": smaller answers go out as they are.
  uint64_t min_size = 512;
  // "compression_file_limit": larger files are coded only from a
  // precompressed sibling.
  uint64_t file_limit = uint64_t{8} << 20;
  // "compression_cache_size": bytes of coded files kept (VariantCache).
  uint64_t cache_size = uint64_t{32} << 20;
};
// The settings from a server's entry (inputs, which win) and the settings
// store; a value of the wrong kind or out of range keeps the default.
CodingSettings ReadCodingSettings(const interfaces::SettingsInterface* settings,
                                  const Value& inputs);

// What the answer layer knows of one answer when it comes to its coding: the
// request's side and the handler's side, before conditions (304) and ranges
// (206) are looked at.
struct CodingFacts {
  // The request's method is GET or HEAD.
  bool get_or_head = false;
  // The request carries a Range header (a range answer stays identity).
  bool range = false;
  // The request's Accept-Encoding; null when absent.
  const std::string_view* accept_encoding = nullptr;
  // The handler's status.
  int status = 0;
  // The answer's Content-Type.
  std::string_view content_type;
  // The handler set a Content-Encoding of its own (already coded).
  bool encoded = false;
  // The answer's Cache-Control ("" when none).
  std::string_view cache_control;
  // The length of the identity bytes.
  uint64_t size = 0;
  // The application allows coding (its response map did not say
  // "compression": false).
  bool allowed = true;
};

struct CodingDecision {
  // The resource is one that is sent coded to those who ask: every answer
  // of it carries Vary: Accept-Encoding, identity, 206 and 304 included.
  bool vary = false;
  // The codings to try, best first; empty: identity. The caller takes the
  // first it can make (a file above file_limit only from a sibling).
  CodingList codings;
};
CodingDecision DecideCoding(const CodingFacts& facts, const CodingSettings& settings);

}  // namespace qim::drivers
