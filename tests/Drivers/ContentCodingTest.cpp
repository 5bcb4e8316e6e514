/*
 * Checks how an answer's content coding is chosen, applied and announced. The choice weighs a
 * client's Accept-Encoding against the server's own order; the encoders are then run at both
 * levels and their output is decoded back with the test support's decoders. The headers that must
 * agree with a coded answer, ETag and Vary, are compared as strings. The last tests join these
 * parts: DecideCoding weighs the facts of one answer against settings, and ReadCodingSettings
 * builds such settings from the model and the server entry. Inputs are fixed or drawn from fixed
 * seeds, so that a failure repeats.
 */
#include "Drivers/ContentCoding.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../Support/Decoders.hpp"
#include "../Support/TestServer.hpp"
#include "Drivers/HTTPConditions.hpp"

namespace qim::drivers {
namespace {

using testing::Decode;

constexpr Coding kBr = Coding::kBrotli;
constexpr Coding kZstd = Coding::kZstd;
constexpr Coding kGzip = Coding::kGzip;
constexpr Coding kNone = Coding::kIdentity;

// Reads a whole file below the source directory, byte for byte. A file that cannot be opened
// yields an empty string and no error, so a caller has to check the size before it relies on the
// content.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(QIM_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Text that compresses as prose does: words drawn at random from a small
// vocabulary, so that no window can hold the whole of a long one.
std::string Prose(size_t size, unsigned seed) {
  static const char* const kWords[] = {"serve",  "page",   "file",  "cache", "coding",  "window",
                                       "brotli", "frame",  "state", "edit",  "request", "answer",
                                       "loop",   "worker", "bytes", "qim",   "the",     "of"};
  // The engine's sequence for a seed is laid down by the standard, and plain remainders are used
  // rather than a distribution, whose results differ between libraries: the same seed gives the
  // same text everywhere.
  std::mt19937 random(seed);
  std::string out;
  // The last round may run past size before the cut below. It adds at most 14 bytes (a word of 7,
  // a separator of 2, a number of 5 digits) to a string of at most size - 1, so 16 spare bytes
  // avoid a reallocation.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % std::size(kWords)];
    out += random() % 11 == 0 ? ".\n" : " ";
    if (random() % 7 == 0) out += std::to_string(random() % 100000);
  }
  // Cuts to exactly size bytes, in the middle of a word if need be.
  out.resize(size);
  return out;
}

// Keeps the low eight bits of each draw. Bytes without a pattern give an encoder nothing to
// shorten, which is why the tests below ask no saving of them.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(ContentCodingTest, AcceptEncodingChoosesTheCodingToSend) {
  struct Case {
    const char* header;  // nullptr: no header
    Coding expected;
  };
  // A coding named without a q weighs 1, so in "br;q=0.5, gzip" gzip wins with 1 against 0.5.
  // Equal weights fall back on the server's order: in "*;q=0.5, br;q=0" br is ruled out, zstd and
  // gzip both weigh 0.5, and zstd stands first.
  const Case cases[] = {
      {nullptr, kNone},
      {"", kNone},
      {"gzip", kGzip},
      {"gzip, deflate, br", kBr},
      {"gzip, deflate, br, zstd", kBr},  // equals: the server's order
      {"zstd, gzip", kZstd},
      {"br;q=0.5, gzip", kGzip},
      {"br;q=0, zstd;q=0, gzip;q=0", kNone},
      // "*" stands for the codings the header does not name.
      {"*", kBr},
      {"*;q=0", kNone},
      {"gzip;q=0.9, *;q=0.5", kGzip},
      {"*;q=0.5, br;q=0", kZstd},
      {"*;q=0.1, gzip;q=0.2", kGzip},
      // identity;q=0: coded when it can be; identity anyway when not.
      {"identity;q=0", kNone},
      {"identity;q=0, gzip", kGzip},
      {"identity;q=0, *;q=0", kNone},
      // identity is chosen only when named with a higher q than any coding.
      {"identity, gzip;q=0.5", kNone},
      {"identity;q=0.5, gzip", kGzip},
      {"identity, gzip", kGzip},
      // Case and spaces.
      {"BR", kBr},
      {"GZIP, Zstd", kZstd},
      {"Gzip;Q=0.5, Br;q=0.4", kGzip},
      {"  gzip  ,   br ; q=0.3 ", kGzip},
      {"\tgzip\t", kGzip},
      {"x-gzip", kGzip},
      // Unknown codings and parameters are passed over.
      {"compress, deflate", kNone},
      {"sdch, br", kBr},
      {"br;level=5, gzip;q=0.5", kBr},
      {"br;q=0.001, gzip;q=0", kBr},
      {",,, ;;, br", kBr},
      // A malformed q-value never lets its coding be sent.
      {"br;q=abc, gzip", kGzip},
      {"br;q=1.5, gzip", kGzip},
      {"br;q=-1, gzip;q=0.1", kGzip},
      {"br;q=0.0001, gzip;q=0.5", kGzip},
      {"br;q=", kNone},
      {"br;q=1.001", kNone},
      {"gzip;q=1.000", kGzip},
      {"gzip;q=0.", kNone},
      {"gzip;q=1.", kGzip},
      // A coding named twice counts with its lower weight.
      {"br, br;q=0", kNone},
      {"gzip;q=0.2, gzip", kGzip},
      // Noise.
      {"\x01\xff;;;==,=;q", kNone},
      {"q=1, ;q=1, =gzip", kNone},
  };
  const CodingList order = CodingList::Default();
  for (const Case& c : cases) {
    std::string_view header = c.header ? c.header : "";
    // A missing header is passed as a null pointer and an empty one as a pointer to an empty view.
    // Both end in identity, but they reach the function in different ways.
    EXPECT_EQ(ChooseCoding(c.header ? &header : nullptr, order), c.expected)
        << (c.header ? c.header : "(no header)");
  }

  // A huge header of names is read through without a choice.
  std::string long_header;
  // Nine bytes a round, 180,000 in all, naming a coding the server does not know.
  for (int i = 0; i < 20000; ++i) long_header += "a;q=0.5, ";
  std::string_view view = long_header;
  EXPECT_EQ(ChooseCoding(&view, order), kNone);
  long_header += "zstd";
  // The view is taken anew because appending may have moved the string's buffer. The name now
  // found stands behind 20,000 others, so parsing must not give up early.
  view = long_header;
  EXPECT_EQ(ChooseCoding(&view, order), kZstd);
}

TEST(ContentCodingTest, TheServersOrderIsASetting) {
  // FromValue gives an optional. It may be dereferenced here because a string value always yields
  // a list, if perhaps an empty one, as the table below shows for "".
  const CodingList gzip_first = *CodingList::FromValue(Value("gzip, br"));
  std::string_view both = "br, gzip, zstd";
  EXPECT_EQ(ChooseCoding(&both, gzip_first), kGzip);
  std::string_view zstd_only = "zstd";
  EXPECT_EQ(ChooseCoding(&zstd_only, gzip_first), kNone);  // not offered

  // The acceptable codings, best first, for trying one after another.
  std::string_view weighted = "gzip;q=0.4, zstd;q=0.8, br;q=0.4";
  // zstd leads with 0.8. br and gzip tie at 0.4, and the default order, not the order in the
  // header, puts br ahead.
  const CodingList accepted = AcceptedCodings(&weighted, CodingList::Default());
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(accepted[0], kZstd);
  EXPECT_EQ(accepted[1], kBr);
  EXPECT_EQ(accepted[2], kGzip);

  // An absent expectation means that the value is of the wrong type and gives no list. That
  // differs from an empty list, which is a valid setting that offers nothing.
  struct Case {
    Value value;
    std::optional<std::vector<Coding>> expected;
  };
  // In the long list "ZSTD" repeats "zstd" in another case and is dropped, as are identity and the
  // unknown name; what remains keeps its order.
  const Case cases[] = {
      {Value("br, gzip"), std::vector<Coding>{kBr, kGzip}},
      {Value::list({"zstd", "ZSTD", "identity", "lzma", "GZIP", "br"}),
       std::vector<Coding>{kZstd, kGzip, kBr}},
      {Value(""), std::vector<Coding>{}},
      {Value::list({}), std::vector<Coding>{}},
      {Value(1.0), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<CodingList> list = CodingList::FromValue(c.value);
    ASSERT_EQ(list.has_value(), c.expected.has_value());
    // Neither side has a list here, since the assertion above found them alike, so there is
    // nothing to compare.
    if (!list) continue;
    EXPECT_EQ(std::vector<Coding>(list->begin(), list->end()), *c.expected);
  }
}

TEST(ContentCodingTest, TextLikeTypesAreCompressible) {
  // Parameters, letter case and surrounding spaces must not affect the answer, and a +json or +xml
  // suffix counts as much as a plain type.
  for (const char* type :
       {"text/html;charset=utf-8", "TEXT/CSS", "text/css; charset=utf-8",
        "text/javascript; charset=utf-8", "text/plain", "text/csv", "application/javascript",
        "application/json", "application/xml", "application/manifest+json", "application/ld+json",
        "image/svg+xml", "application/rss+xml", "application/wasm", "font/ttf", "font/otf",
        "font/collection", "application/vnd.ms-fontobject", " text/html "}) {
    EXPECT_TRUE(IsCompressibleType(type)) << type;
  }
  // Formats that are compressed inside gain nothing from a second pass. The last few guard against
  // loose matching: a bare "text/" has no subtype, and "textual/html" and "application/jsonx"
  // merely begin like types that are accepted.
  for (const char* type :
       {"font/woff", "font/woff2", "image/png", "image/jpeg", "application/gzip",
        "application/zstd", "application/x-brotli", "application/zip", "application/octet-stream",
        "application/pdf", "video/mp4", "", "text/", "textual/html", "application/jsonx", "xml"}) {
    EXPECT_FALSE(IsCompressibleType(type)) << type;
  }
}

TEST(ContentCodingTest, NoTransformIsADirectiveOfItsOwn) {
  EXPECT_TRUE(HasNoTransform("no-transform"));
  EXPECT_TRUE(HasNoTransform("public, No-Transform, max-age=60"));
  EXPECT_FALSE(HasNoTransform("max-age=60"));
  // The whole directive has to match. Neither a longer name nor a quoted argument that contains
  // the word may switch coding off.
  EXPECT_FALSE(HasNoTransform("no-transformer"));
  EXPECT_FALSE(HasNoTransform("private=\"no-transform-x\""));
  EXPECT_FALSE(HasNoTransform(""));
}

TEST(ContentCodingTest, EveryCodingDecodesToItsInput) {
  const std::string css = ReadSource("example/Public/css/Qim.css");
  // Stops with a clear failure if the style sheet was not found: ReadSource would have returned an
  // empty string, and the size comparison further down would fail without saying why.
  ASSERT_GT(css.size(), 1000u);
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"empty", ""},
      {"one byte", "x"},
      {"style sheet", css},
      {"noise", Noise(64 << 10, 1)},
      {"prose", Prose(1 << 20, 2)},
  };
  for (const auto& [name, input] : inputs) {
    for (Coding coding : {kBr, kZstd, kGzip}) {
      for (CodingLevel level : {CodingLevel::kFast, CodingLevel::kKeep}) {
        SCOPED_TRACE(std::string(name) + " " + std::string(CodingToken(coding)) +
                     (level == CodingLevel::kKeep ? " keep" : " fast"));
        // Even the empty input has to yield a stream that decodes, not a missing value.
        const std::optional<std::string> coded = Encode(coding, input, level);
        ASSERT_TRUE(coded.has_value());
        EXPECT_EQ(Decode(coding, *coded), input);
        // The name is a char pointer, so it is compared through std::string to match the text
        // rather than the address. Only these two inputs have both the length and the repetition
        // to shrink below half.
        if (name == std::string("style sheet") || name == std::string("prose")) {
          EXPECT_LT(coded->size(), input.size() / 2);
        }
      }
      // The level kept for pages is the smaller.
      if (input.size() > 1000 && name != std::string("noise")) {
        // Equal sizes are allowed: the slower level must not be worse, but need not win on every
        // input.
        EXPECT_LE(Encode(coding, input, CodingLevel::kKeep)->size(),
                  Encode(coding, input, CodingLevel::kFast)->size());
      }
    }
  }
  // Identity hands the input back unchanged, so callers need no special case for it.
  EXPECT_EQ(Encode(kNone, css, CodingLevel::kKeep), css);
}

TEST(ContentCodingTest, ZstdFramesNeverAskForMoreThanEightMebibytes) {
  // Larger than the window: without a bound the library would ask for a
  // window of the whole input.
  const std::string input = Prose((9 << 20) + 12345, 3);
  for (CodingLevel level : {CodingLevel::kFast, CodingLevel::kKeep}) {
    const std::optional<std::string> coded = Encode(kZstd, input, level);
    ASSERT_TRUE(coded.has_value());
    const std::optional<uint64_t> window = testing::ZstdLibraryWindow(*coded);
    ASSERT_TRUE(window.has_value());
    EXPECT_LE(*window, kMaxZstdWindow);
    // The code's own reading of the frame header is held against the one from the test support, so
    // that an error in the parser cannot hide an oversized window.
    EXPECT_EQ(ZstdFrameWindow(*coded), window);
    // The decoder set up as browsers set it up takes it.
    EXPECT_EQ(testing::DecodeZstd(*coded), input);
  }
  // A small input: one segment, its window its size.
  const std::optional<std::string> small = Encode(kZstd, Prose(5000, 4), CodingLevel::kFast);
  // The optional is dereferenced below, so a failed encode has to end the test here.
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(ZstdFrameWindow(*small), testing::ZstdLibraryWindow(*small));
  EXPECT_LE(*ZstdFrameWindow(*small), 5000u);

  // Input that is empty, breaks off too early or is of another format must give no window, and
  // must not be read past its end.
  for (std::string_view junk : {std::string_view(""), std::string_view("\x28\xb5\x2f"),
                                std::string_view("\x28\xb5\x2f\xfd"), std::string_view("gzip!!")}) {
    EXPECT_FALSE(ZstdFrameWindow(junk).has_value());
  }
}

TEST(ContentCodingTest, EachCodingHasItsOwnStrongETag) {
  // The suffix goes inside the closing quote, so the result is still a well-formed tag. A weak tag
  // keeps its W/ prefix, and identity keeps the tag as it was.
  EXPECT_EQ(CodedETag("\"abc\"", kBr), "\"abc-br\"");
  EXPECT_EQ(CodedETag("\"abc\"", kZstd), "\"abc-zstd\"");
  EXPECT_EQ(CodedETag("\"abc\"", kGzip), "\"abc-gzip\"");
  EXPECT_EQ(CodedETag("W/\"abc\"", kGzip), "W/\"abc-gzip\"");
  EXPECT_EQ(CodedETag("\"abc\"", kNone), "\"abc\"");
  // A string that is not a complete quoted tag comes back untouched: there is no closing quote to
  // put a suffix before.
  for (const char* odd : {"", "\"", "abc", "\"abc", "W/"}) EXPECT_EQ(CodedETag(odd, kBr), odd);

  // If-None-Match is compared with the tag of the coding that would go out.
  const std::string identity = "\"1a2b-400-17e\"";
  const std::string br = CodedETag(identity, kBr);
  EXPECT_TRUE(ETagListMatches(br, br));
  // A client that holds the uncoded form must not be told that its copy is current when the br
  // form would go out, nor the other way round.
  EXPECT_FALSE(ETagListMatches(identity, br));
  EXPECT_FALSE(ETagListMatches(br, identity));
  EXPECT_FALSE(ETagListMatches(CodedETag(identity, kGzip), br));
  EXPECT_TRUE(ETagListMatches(identity + ", " + br, br));
  EXPECT_TRUE(ETagListMatches("*", br));
}

TEST(ContentCodingTest, VaryGainsAcceptEncodingOnce) {
  const std::string origin = "Origin";
  const std::string both = "Origin, accept-encoding";
  const std::string star = "*";
  const std::string blank = " ";
  // The argument points to the Vary value set so far, null when there is none. A blank value
  // counts as none, so no stray comma is left at the front.
  EXPECT_EQ(AddVaryAcceptEncoding(nullptr), "Accept-Encoding");
  EXPECT_EQ(AddVaryAcceptEncoding(&blank), "Accept-Encoding");
  EXPECT_EQ(AddVaryAcceptEncoding(&origin), "Origin, Accept-Encoding");
  // The name is found whatever its case and the value is left as written; "*" already covers every
  // request header.
  EXPECT_EQ(AddVaryAcceptEncoding(&both), both);
  EXPECT_EQ(AddVaryAcceptEncoding(&star), star);
}

TEST(ContentCodingTest, OnlyWholeTextAnswersToGetAndHeadAreCoded) {
  std::string_view br = "br, gzip";
  std::string_view identity_preferred = "identity, br;q=0.5";
  // A case in which everything speaks for coding; each row below spoils one thing. The facts hold
  // a pointer to the view above, which therefore has to outlive them.
  const CodingFacts base{.get_or_head = true,
                         .range = false,
                         .accept_encoding = &br,
                         .status = 200,
                         .content_type = "text/css; charset=utf-8",
                         .encoded = false,
                         .cache_control = "",
                         .size = 4096,
                         .allowed = true};
  const CodingSettings settings;
  struct Case {
    const char* name;
    CodingFacts facts;
    CodingSettings settings;
    // Whether the answer must carry Vary: Accept-Encoding. This can be true although nothing is
    // coded, because another request for the same resource might get a coded answer and a cache
    // has to keep them apart.
    bool vary;
    Coding first;  // kNone: nothing to try
  };
  // Copies base, applies one change to the copy and returns it, so the rows cannot influence each
  // other.
  auto with = [&base](auto change) {
    CodingFacts facts = base;
    change(facts);
    return facts;
  };
  CodingSettings off;
  off.enabled = false;
  CodingSettings no_order;
  no_order.order = CodingList();
  CodingSettings gzip_only;
  gzip_only.order = *CodingList::FromValue(Value("gzip"));
  // Where just the range or the Accept-Encoding header stands in the way, vary stays true. Where
  // the method, the answer or the settings rule coding out, it is false. The size rows fix the
  // edge: 511 bytes are too few, 512 are enough.
  const Case cases[] = {
      {"coded", base, settings, true, kBr},
      {"range", with([](CodingFacts& f) { f.range = true; }), settings, true, kNone},
      {"no header", with([](CodingFacts& f) { f.accept_encoding = nullptr; }), settings, true,
       kNone},
      {"identity preferred", with([&](CodingFacts& f) { f.accept_encoding = &identity_preferred; }),
       settings, true, kNone},
      {"not GET or HEAD", with([](CodingFacts& f) { f.get_or_head = false; }), settings, false,
       kNone},
      {"404", with([](CodingFacts& f) { f.status = 404; }), settings, false, kNone},
      {"already coded", with([](CodingFacts& f) { f.encoded = true; }), settings, false, kNone},
      {"no-transform", with([](CodingFacts& f) { f.cache_control = "public, no-transform"; }),
       settings, false, kNone},
      {"511 bytes", with([](CodingFacts& f) { f.size = 511; }), settings, false, kNone},
      {"512 bytes", with([](CodingFacts& f) { f.size = 512; }), settings, true, kBr},
      {"picture", with([](CodingFacts& f) { f.content_type = "image/png"; }), settings, false,
       kNone},
      {"application says no", with([](CodingFacts& f) { f.allowed = false; }), settings, false,
       kNone},
      {"server says no", base, off, false, kNone},
      {"nothing offered", base, no_order, false, kNone},
      {"gzip offered", base, gzip_only, true, kGzip},
  };
  for (const Case& c : cases) {
    const CodingDecision decision = DecideCoding(c.facts, c.settings);
    EXPECT_EQ(decision.vary, c.vary) << c.name;
    // An empty list means that nothing is to be tried and is compared as identity; indexing it
    // would be invalid.
    EXPECT_EQ(decision.codings.empty() ? kNone : decision.codings[0], c.first) << c.name;
  }
}

TEST(ContentCodingTest, ReadsItsSettingsFromTheServerEntryFirst) {
  // The model supplies a minimum size, an order and a cache size. The entry read below sets the
  // order again, so the two sources conflict on that one key.
  const models::QimModel qim = testing::BuildQim(Dict{{"compression_min_size", 1024.0},
                                                      {"compression_order", "gzip"},
                                                      {"http_compression_cache_size", 1000.0}});
  // With no model and an empty value, every setting must come from the built-in defaults.
  const CodingSettings defaults = ReadCodingSettings(nullptr, Value());
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.order, CodingList::Default());
  EXPECT_EQ(defaults.min_size, 512u);
  EXPECT_EQ(defaults.file_limit, uint64_t{8} << 20);

  // Keys work with and without a prefix: http_driver_ in the entry, http_ in the model. A value of
  // the wrong type or range is passed over and the default stays, so -5 does not become a huge
  // unsigned limit.
  const CodingSettings read = ReadCodingSettings(
      qim.Settings.get(), Dict{{"http_driver_compression_order", Value::list({"zstd", "br"})},
                               {"compression_file_limit", -5.0},
                               {"compression", "no"}});
  EXPECT_TRUE(read.enabled);                                         // not a boolean
  EXPECT_EQ(read.order, *CodingList::FromValue(Value("zstd, br")));  // the entry wins
  EXPECT_EQ(read.min_size, 1024u);
  EXPECT_EQ(read.file_limit, defaults.file_limit);  // negative
  EXPECT_EQ(read.cache_size, 1000u);
  EXPECT_FALSE(ReadCodingSettings(qim.Settings.get(), Dict{{"compression", false}}).enabled);
}

}  // namespace
}  // namespace qim::drivers
