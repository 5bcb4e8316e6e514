/*
 * Negotiates a content coding and produces the coded bytes. An Accept-Encoding value is parsed
 * into weights in thousandths, which are matched against the server's order of codings to give a
 * list, best first. DecideCoding does this only after the answer itself has passed its checks, and
 * those checks also settle whether Vary is sent. Encode runs one coder over the whole input in a
 * single call, and nullopt from it leaves the caller without coded bytes. The weights last parsed
 * are kept per thread, so a reference to them holds only until that thread parses another header.
 */
#include "Drivers/ContentCoding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "Interfaces/Interfaces.hpp"
#include "Utils/Utils.hpp"

namespace qim::drivers {

namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only text: lower must be given in lower case, or nothing with letters in it can match.
bool EqualsLower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool EndsWithLower(std::string_view text, std::string_view lower) {
  // The length test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= lower.size() && EqualsLower(text.substr(text.size() - lower.size()), lower);
}

bool StartsWithLower(std::string_view text, std::string_view lower) {
  return text.size() >= lower.size() && EqualsLower(text.substr(0, lower.size()), lower);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls each(element) for every comma-separated element, trimmed, empty
// ones left out.
template <typename Each>
void ForEachElement(std::string_view list, Each&& each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = Trim(list.substr(0, comma));
    if (!element.empty()) each(element);
    // Needed for the last element: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A q-value in thousandths: "0", "0.", "0.5", "0.125", "1", "1.000". Nothing
// when it is anything else (more than three decimals, above 1, a sign).
std::optional<int> QValue(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  if (text.size() == 1) return whole * 1000;
  // Five characters are a digit, the point and three decimals, as in "0.125".
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int fraction = 0;
  int scale = 100;
  for (size_t i = 2; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Each digit counts a tenth of the one before: "0.125" gives 100 + 20 + 5 = 125, and "0.5"
    // gives 500. For "0." the loop does not run and the weight is 0.
    fraction += (text[i] - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && fraction != 0) return std::nullopt;
  return whole * 1000 + fraction;
}

// What an Accept-Encoding value says, per coding, in thousandths: -1 where
// it says nothing.
struct Weights {
  // Indexed by the value of Coding. A further element would need its own -1 here: left out, it
  // would start at 0, which means refused.
  std::array<int, kCodingCount> named{-1, -1, -1, -1};
  int star = -1;

  // The weight of a coding: its own, else that of "*", else 0.
  int Of(Coding coding) const {
    const int own = named[static_cast<size_t>(coding)];
    // A weight of 0 is an explicit refusal and beats the star: "gzip;q=0, *;q=0.5" gives gzip 0
    // and br 500.
    if (own >= 0) return own;
    return star >= 0 ? star : 0;
  }
};

// Unknown codings are dropped. "br;q=0.8, gzip, *;q=0.1" gives br 800, gzip 1000 and star 100, so
// zstd, which is not named, weighs 100 through the star.
Weights ReadWeights(std::string_view header) {
  Weights weights;
  ForEachElement(header, [&weights](std::string_view element) {
    const size_t semicolon = element.find(';');
    const std::string_view token = Trim(element.substr(0, semicolon));
    // A coding without a q parameter has full weight.
    int q = 1000;
    if (semicolon != std::string_view::npos) {
      std::string_view parameters = element.substr(semicolon + 1);
      while (true) {
        const size_t next = parameters.find(';');
        const std::string_view parameter = Trim(parameters.substr(0, next));
        const size_t equals = parameter.find('=');
        if (equals != std::string_view::npos &&
            EqualsLower(Trim(parameter.substr(0, equals)), "q")) {
          // A weight that cannot be read never lets a coding be sent.
          q = QValue(Trim(parameter.substr(equals + 1))).value_or(0);
        }
        if (next == std::string_view::npos) break;
        parameters.remove_prefix(next + 1);
      }
    }
    // A name given twice counts with its lower weight.
    auto merge = [q](int& slot) { slot = slot < 0 ? q : std::min(slot, q); };
    if (token == "*") {
      merge(weights.star);
    } else if (std::optional<Coding> coding = ParseCoding(token)) {
      // Since ParseCoding maps x-gzip to gzip, the two names share a slot: "gzip, x-gzip;q=0.5"
      // leaves 500.
      merge(weights.named[static_cast<size_t>(*coding)]);
    }
  });
  return weights;
}

// ReadWeights of the header this thread read last: a client sends the same
// Accept-Encoding on every request, and clients of one kind send the same
// one.
const Weights& RememberedWeights(std::string_view header) {
  thread_local std::string last;
  thread_local Weights weights;
  thread_local bool read = false;
  if (!read || header != last) {
    weights = ReadWeights(header);
    // A header too long to be a browser's is not worth keeping.
    if (header.size() <= 256) {
      last.assign(header);
      read = true;
    } else {
      // weights now belongs to the long header while last still holds an older one. Clearing read
      // forces a new parse; otherwise a repeat of the older header would get the wrong weights.
      read = false;
    }
  }
  return weights;
}

// The frame header's window for a zstd frame (RFC 8878, 3.1.1.1).
std::optional<uint64_t> FrameWindow(const unsigned char* bytes, size_t size) {
  // Six bytes are the least to look at: four of magic number, the descriptor, and the first byte
  // of the window or of what takes its place.
  if (size < 6 || bytes[0] != 0x28 || bytes[1] != 0xB5 || bytes[2] != 0x2F || bytes[3] != 0xFD) {
    return std::nullopt;
  }
  const unsigned descriptor = bytes[4];
  // The top two bits give the width of the content size, bit 5 marks a single segment, and the low
  // two bits give the width of the dictionary id.
  const unsigned size_flag = descriptor >> 6;
  const bool single_segment = (descriptor >> 5) & 1;
  if (!single_segment) {
    const unsigned window = bytes[5];
    // The upper five bits are an exponent and the lower three add eighths: 0x68 is 2^23, or 8 MiB,
    // and 0x69 is 9 MiB.
    const uint64_t base = uint64_t{1} << (10 + (window >> 3));
    return base + (base / 8) * (window & 7);
  }
  // One segment: the window is the content's size.
  static constexpr size_t kDictionaryBytes[] = {0, 1, 2, 4};
  static constexpr size_t kSizeBytes[] = {1, 2, 4, 8};
  // A single-segment frame has no window byte, so the dictionary id, if there is one, follows the
  // descriptor directly.
  const size_t at = 5 + kDictionaryBytes[descriptor & 3];
  const size_t length = kSizeBytes[size_flag];
  if (size < at + length) return std::nullopt;
  uint64_t content = 0;
  for (size_t i = 0; i < length; ++i) content |= uint64_t{bytes[at + i]} << (8 * i);
  // The two-byte form stores the size less 256: a stored 256 means 512 bytes.
  if (length == 2) content += 256;
  return content;
}

// A 100,000-byte input gets a window of 17 bits, as 2^16 is 65,536 and 2^17 is 131,072. The
// quality has to be at least 2 for the library's size bound to hold; Encode passes 5, 8 or 9.
std::optional<std::string> EncodeBrotli(std::string_view input, int quality) {
  // The smallest window that holds the input (as the brotli tool does): the
  // same bytes, and at high qualities far less work for a small input.
  int window = BROTLI_MIN_WINDOW_BITS;
  while (window < BROTLI_DEFAULT_WINDOW && (size_t{1} << window) < input.size()) ++window;
  const size_t bound = BrotliEncoderMaxCompressedSize(input.size());
  // The library reports 0 when the bound does not fit in size_t.
  if (bound == 0) return std::nullopt;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bound]);
  if (!buffer) return std::nullopt;
  // Goes in as the room in the buffer and comes back as the length written.
  size_t size = bound;
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_GENERIC, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &size, buffer.get())) {
    return std::nullopt;
  }
  // Copied to its exact length, so the larger worst-case buffer is freed on return.
  return std::string(reinterpret_cast<const char*>(buffer.get()), size);
}

std::optional<std::string> EncodeZstd(std::string_view input, int level) {
  // Frees the context on every way out, the early returns included.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!context) return std::nullopt;
  if (ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level))) {
    return std::nullopt;
  }
  // Knowing the input's size, the library fits the window to it; only a
  // larger input needs it bounded.
  if (input.size() > kMaxZstdWindow &&
      ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, 23))) {
    return std::nullopt;
  }
  const size_t bound = ZSTD_compressBound(input.size());
  if (ZSTD_isError(bound)) return std::nullopt;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bound]);
  if (!buffer) return std::nullopt;
  const size_t size =
      ZSTD_compress2(context.get(), buffer.get(), bound, input.data(), input.size());
  if (ZSTD_isError(size)) return std::nullopt;
  const std::optional<uint64_t> window =
      FrameWindow(reinterpret_cast<const unsigned char*>(buffer.get()), size);
  // Checks the frame as it was written, not the parameters asked for, so no frame above the limit
  // is returned. The 23 set above means 8 MiB: were kMaxZstdWindow lowered below that, every input
  // larger than it would fail here.
  if (!window || *window > kMaxZstdWindow) return std::nullopt;
  return std::string(buffer.get(), size);
}

std::optional<std::string> EncodeGzip(std::string_view input, int level) {
  z_stream stream{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Declared only after deflateInit2 has succeeded, so deflateEnd runs on each later return and
  // never on a stream that was not set up.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, deflateEnd);
  // Asked after the initialisation, because the bound depends on the level and the window chosen
  // there.
  const uLong bound = deflateBound(&stream, static_cast<uLong>(input.size()));
  std::unique_ptr<Bytef[]> buffer(new (std::nothrow) Bytef[bound]);
  if (!buffer) return std::nullopt;
  // next_in is not const in zlib's default build, but deflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.next_out = buffer.get();
  // Counts bytes not yet handed to zlib; those handed over but not consumed are in avail_in.
  // deflate advances next_in and next_out itself, so the loop refills only the counts.
  size_t left_in = input.size();
  size_t left_out = bound;
  constexpr size_t kStep = std::numeric_limits<uInt>::max();
  int status = Z_OK;
  while (status == Z_OK) {
    // zlib counts in uInt: a larger input goes in steps.
    if (stream.avail_in == 0) {
      stream.avail_in = static_cast<uInt>(std::min(left_in, kStep));
      left_in -= stream.avail_in;
    }
    if (stream.avail_out == 0) {
      stream.avail_out = static_cast<uInt>(std::min(left_out, kStep));
      left_out -= stream.avail_out;
    }
    // Z_FINISH begins with the last step and holds from then on, as left_in never grows. An input
    // of 5 GiB goes in as 4,294,967,295 bytes with Z_NO_FLUSH, then 1,073,741,825 with Z_FINISH.
    status = deflate(&stream, left_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_BUF_ERROR && stream.avail_out == 0 && left_out == 0) break;
  }
  // Only this status says that the stream is complete with its trailer; anything else would be a
  // cut-off gzip file.
  if (status != Z_STREAM_END) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.get()), stream.total_out);
}

// A setting as a count of bytes: a number of at least 0 (a real is
// truncated), else nothing.
std::optional<uint64_t> ByteCount(const Value& value) {
  // Stays negative for a value that is not a number, which the check below turns into nothing.
  double bytes = -1;
  if (value.is_real()) {
    bytes = value.as_double();
  } else if (value.is_unsigned_integer()) {
    // Returned directly, because a double would round counts above 2^53.
    return value.as_uint();
  } else if (value.is_integer()) {
    bytes = static_cast<double>(value.as_int());
  }
  if (!(bytes >= 0)) return std::nullopt;  // NaN too
  // Converting a double beyond the range of uint64_t is undefined, so the value is capped first:
  // 1e30 becomes 2^62.
  constexpr double kMost = static_cast<double>(uint64_t{1} << 62);
  return bytes >= kMost ? static_cast<uint64_t>(kMost) : static_cast<uint64_t>(bytes);
}

}  // namespace

std::string_view CodingToken(Coding coding) {
  switch (coding) {
    case Coding::kBrotli:
      return "br";
    case Coding::kZstd:
      return "zstd";
    case Coding::kGzip:
      return "gzip";
    case Coding::kIdentity:
      break;
  }
  return "identity";
}

std::optional<Coding> ParseCoding(std::string_view token) {
  // By length first: most tokens are told apart without a comparison.
  switch (token.size()) {
    case 2:
      if (EqualsLower(token, "br")) return Coding::kBrotli;
      break;
    case 4:
      if (EqualsLower(token, "gzip")) return Coding::kGzip;
      if (EqualsLower(token, "zstd")) return Coding::kZstd;
      break;
    case 6:
      // The old name of gzip; CodingToken still answers with "gzip".
      if (EqualsLower(token, "x-gzip")) return Coding::kGzip;
      break;
    case 8:
      // Recognised so that a client's weight for identity is recorded, although CodingList::Add
      // refuses it.
      if (EqualsLower(token, "identity")) return Coding::kIdentity;
      break;
  }
  return std::nullopt;
}

// This order settles only ties, since Accepted puts the client's higher weight first.
CodingList CodingList::Default() {
  CodingList list;
  list.Add(Coding::kBrotli);
  list.Add(Coding::kZstd);
  list.Add(Coding::kGzip);
  return list;
}

// Nothing and an empty list differ: nothing makes ReadCodingSettings keep its default order, while
// a list without a known name comes back empty and makes DecideCoding turn coding off.
std::optional<CodingList> CodingList::FromValue(const Value& value) {
  CodingList list;
  auto add = [&list](std::string_view token) {
    if (std::optional<Coding> coding = ParseCoding(Trim(token))) list.Add(*coding);
  };
  if (value.is_string()) {
    ForEachElement(value.as_string(), add);
    return list;
  }
  if (!value.is_list()) return std::nullopt;
  for (const Value& item : value.as_list()) {
    if (item.is_string()) add(item.as_string());
  }
  return list;
}

// Keeps the list free of identity and duplicates, with the first mention setting the position.
// Accepted relies on this for its three places.
void CodingList::Add(Coding coding) {
  if (coding == Coding::kIdentity || Contains(coding) || size_ == codings_.size()) return;
  codings_[size_++] = coding;
}

bool CodingList::Contains(Coding coding) const {
  return std::find(begin(), end(), coding) != end();
}

bool CodingList::operator==(const CodingList& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

namespace {

// The codings of order that weights accept, best first (ties in order's
// order: an insertion sort of at most three, stable).
CodingList Accepted(const Weights& weights, const CodingList& order) {
  std::array<Coding, 3> sorted{};
  std::array<int, 3> weight{};
  size_t count = 0;
  for (Coding coding : order) {
    const int q = weights.Of(coding);
    // Leaves out codings the client refused and those it did not mention without a star.
    if (q <= 0) continue;
    size_t at = count++;
    // Strictly less, so equal weights are not swapped. With the default order, "gzip, br;q=0.5,
    // zstd" starts with br, puts zstd before it, then moves gzip past br but not past zstd: zstd,
    // gzip, br.
    while (at > 0 && weight[at - 1] < q) {
      sorted[at] = sorted[at - 1];
      weight[at] = weight[at - 1];
      --at;
    }
    sorted[at] = coding;
    weight[at] = q;
  }
  CodingList accepted;
  for (size_t i = 0; i < count; ++i) accepted.Add(sorted[i]);
  return accepted;
}

// Whether weights name identity above every coding of order they accept.
bool IdentityFirst(const Weights& weights, const CodingList& order) {
  // Reads the named weight rather than Of, so a star alone does not count as a preference for
  // identity.
  const int identity = weights.named[static_cast<size_t>(Coding::kIdentity)];
  if (identity <= 0) return false;
  for (Coding coding : order) {
    // A tie goes to the coding: "identity, gzip" still sends gzip.
    if (weights.Of(coding) >= identity) return false;
  }
  return true;
}

}  // namespace

CodingList AcceptedCodings(const std::string_view* accept_encoding, const CodingList& order) {
  // No header at all is treated as a client that asked for no coding.
  if (!accept_encoding) return CodingList();
  return Accepted(RememberedWeights(*accept_encoding), order);
}

bool PrefersIdentity(std::string_view accept_encoding, const CodingList& order) {
  return IdentityFirst(RememberedWeights(accept_encoding), order);
}

Coding ChooseCoding(const std::string_view* accept_encoding, const CodingList& order) {
  if (!accept_encoding) return Coding::kIdentity;
  const Weights& weights = RememberedWeights(*accept_encoding);
  const CodingList accepted = Accepted(weights, order);
  if (accepted.empty() || IdentityFirst(weights, order)) return Coding::kIdentity;
  return accepted[0];
}

bool IsCompressibleType(std::string_view content_type) {
  const std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  // A bare "text/" without a subtype does not count.
  if (StartsWithLower(type, "text/")) return type.size() > 5;
  if (StartsWithLower(type, "application/") || StartsWithLower(type, "image/")) {
    // Structured text: +json (web manifests, JSON-LD) and +xml (SVG, feeds,
    // XHTML).
    if (EndsWithLower(type, "+json") || EndsWithLower(type, "+xml")) return true;
  }
  static constexpr std::string_view kTypes[] = {
      "application/javascript",
      "application/x-javascript",
      "application/ecmascript",
      "application/json",
      "application/xml",
      "application/wasm",
      "application/x-ndjson",
      // Fonts that are not compressed already (WOFF and WOFF2 are).
      "font/ttf",
      "font/otf",
      "font/collection",
      "font/sfnt",
      "application/vnd.ms-fontobject",
      "application/font-sfnt",
      "application/x-font-ttf",
      "application/x-font-otf",
      "application/x-font-truetype",
      "application/x-font-opentype",
  };
  // Compares the whole type with its parameters cut off, so "Application/JSON; charset=utf-8"
  // matches.
  for (std::string_view known : kTypes) {
    if (EqualsLower(type, known)) return true;
  }
  return false;
}

bool HasNoTransform(std::string_view cache_control) {
  bool found = false;
  ForEachElement(cache_control, [&found](std::string_view directive) {
    found = found || EqualsLower(Trim(directive.substr(0, directive.find('='))), "no-transform");
  });
  return found;
}

std::optional<std::string> Encode(Coding coding, std::string_view input, CodingLevel level) {
  const bool keep = level == CodingLevel::kKeep;
  // Above this, the best levels cost several times their gain: 100 ms and
  // more per coding for one page, which its first reader would wait for.
  const bool large = input.size() > kLargeKeptInput;
  // The numbers are on each library's own scale and cannot be compared across codings. For kept
  // forms, input above kLargeKeptInput lowers brotli from 9 to 8 and zstd from 19 to 16; gzip
  // stays at 9.
  switch (coding) {
    case Coding::kBrotli:
      return EncodeBrotli(input, keep ? (large ? 8 : 9) : 5);
    case Coding::kZstd:
      return EncodeZstd(input, keep ? (large ? 16 : 19) : 4);
    case Coding::kGzip:
      return EncodeGzip(input, keep ? 9 : 6);
    case Coding::kIdentity:
      break;
  }
  // Identity yields a plain copy, so it does not fail as a coder can.
  return std::string(input);
}

std::optional<uint64_t> ZstdFrameWindow(std::string_view frame) {
  return FrameWindow(reinterpret_cast<const unsigned char*>(frame.data()), frame.size());
}

void AppendCodedETag(std::string& out, std::string_view etag, Coding coding) {
  const size_t open = etag.find('"');
  // A tag without an opening and a closing quote has no place for a suffix and is passed on
  // unchanged, as is an empty one.
  if (coding == Coding::kIdentity || etag.size() < 2 || etag.back() != '"' ||
      open == std::string_view::npos || open + 1 == etag.size()) {
    out.append(etag);
    return;
  }
  // Puts the coding inside the closing quote and keeps a weak prefix: W/"abc" becomes W/"abc-br".
  // Each coding thus has a validator of its own.
  out.append(etag.substr(0, etag.size() - 1));
  out += '-';
  out.append(CodingToken(coding));
  out += '"';
}

std::string CodedETag(std::string_view etag, Coding coding) {
  std::string out;
  out.reserve(etag.size() + 6);
  AppendCodedETag(out, etag, coding);
  return out;
}

std::string AddVaryAcceptEncoding(const std::string* vary) {
  if (!vary || Trim(*vary).empty()) return "Accept-Encoding";
  bool named = false;
  ForEachElement(*vary, [&named](std::string_view field) {
    // A star already covers every request header, so nothing is added to it.
    named = named || field == "*" || EqualsLower(field, "accept-encoding");
  });
  return named ? *vary : *vary + ", Accept-Encoding";
}

CodingSettings ReadCodingSettings(const interfaces::SettingsInterface* settings,
                                  const Value& inputs) {
  CodingSettings out;
  // Offers three spellings of each name, such as http_driver_compression, http_compression and
  // compression. A result of the wrong type leaves the default in out.
  auto get = [&](std::string_view name) {
    const std::string key(name);
    const Value keys = Value::list({Value("http_driver_" + key), Value("http_" + key), Value(key)});
    return settings ? settings->Get(keys, inputs) : utils::GetValue(Want::Any, keys, inputs);
  };
  if (Value enabled = get("compression"); enabled.is_bool()) out.enabled = enabled.as_bool();
  if (auto order = CodingList::FromValue(get("compression_order"))) out.order = *order;
  if (auto bytes = ByteCount(get("compression_min_size"))) out.min_size = *bytes;
  if (auto bytes = ByteCount(get("compression_file_limit"))) out.file_limit = *bytes;
  if (auto bytes = ByteCount(get("compression_cache_size"))) out.cache_size = *bytes;
  return out;
}

CodingDecision DecideCoding(const CodingFacts& facts, const CodingSettings& settings) {
  CodingDecision decision;
  // Asks only about the answer and the settings, not about this client's Accept-Encoding or Range,
  // so that all clients of a resource get the same Vary.
  decision.vary = settings.enabled && facts.allowed && !settings.order.empty() &&
                  facts.get_or_head && facts.status == 200 && !facts.encoded &&
                  facts.size >= settings.min_size && IsCompressibleType(facts.content_type) &&
                  !HasNoTransform(facts.cache_control);
  // A range counts bytes of the uncoded body, so such a request gets no codings but still has vary
  // set.
  if (!decision.vary || facts.range || !facts.accept_encoding) return decision;
  const Weights& weights = RememberedWeights(*facts.accept_encoding);
  // When the client ranks identity highest, codings stays empty and the body goes out as it is.
  if (!IdentityFirst(weights, settings.order)) decision.codings = Accepted(weights, settings.order);
  return decision;
}

}  // namespace qim::drivers
