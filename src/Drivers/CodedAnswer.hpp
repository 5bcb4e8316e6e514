// How one answer goes out coded: which coding, what bytes, which validator,
// and what work is left before it can be sent. The answer layer's one call
// per body kind, between reading the handler's answer and writing its head:
//
//   CodingDecision decision = DecideCoding(facts, settings);
//   CodedAnswer coded = PlanFileCoding(decision, path, *file, variants, settings);
//   // or PlanTextCoding(decision, text, etag, page_variants) for a text body
//   const std::string& etag = coded.Identity() ? identity_etag : coded.etag;
//   ... If-None-Match against etag: a 304 needs no coded bytes at all ...
//   if (coded.work == CodedAnswer::Work::kOffLoop) ... Defer(FinishFileCoding) ...
//   else if (coded.work == CodedAnswer::Work::kOnLoop) FinishFileCoding(coded, *file, variants);
//   ... Content-Encoding: CodingToken(coded.coding), Content-Length: coded.Length(),
//       the body coded.sibling (a file) or *coded.bytes; Vary per decision.vary
//
// For a file, the codings are tried in the client's order of preference:
// a variant the cache keeps for this version of the file, then a
// precompressed sibling (not older than the file), then, for a file within
// the size limit, a variant to make; a larger file without a sibling goes to
// the next coding, and out as it is when none is left. A kept variant is
// served without looking for a sibling: the sibling's absence costs a failed
// open, which would be paid on every request. So a sibling added beside a
// file whose variant is kept is used once that variant goes (the file is
// edited, or the cache lets it go); a sibling present is looked at on every
// request and is never used once older than its file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Drivers/Answer.hpp"
#include "Drivers/BodyVariants.hpp"
#include "Drivers/ContentCoding.hpp"
#include "Drivers/VariantCache.hpp"
#include "Interfaces/FileBody.hpp"
#include "Interfaces/Interfaces.hpp"

namespace qim::drivers {

struct CodedAnswer {
  // Identity: the answer goes out as it is (its own validator, its ranges).
  Coding coding = Coding::kIdentity;
  // The validator of the coded bytes (the identity tag with the coding in
  // it, or a sibling's own); empty for identity.
  std::string etag;
  // The coded bytes: a precompressed sibling, sent as a file, or bytes in
  // memory; neither while work is left.
  std::shared_ptr<const interfaces::FileBody> sibling;
  std::shared_ptr<const std::string> bytes;
  // What is left before the bytes are there.
  enum class Work {
    kNone,
    // Small enough to code on the event loop (at most kInlineCodingLimit).
    kOnLoop,
    // To be coded on a worker.
    kOffLoop,
  };
  Work work = Work::kNone;

  bool Identity() const { return coding == Coding::kIdentity; }
  // The length of the coded bytes (0 while work is left or for identity).
  uint64_t Length() const;
};

// The plan for a file answer. path: where the file was found (siblings lie
// beside it; empty: no siblings). file: the file as opened for this answer.
CodedAnswer PlanFileCoding(const CodingDecision& decision, std::string_view path,
                           const interfaces::FileBody& file, VariantCache& variants,
                           const CodingSettings& settings);
// Makes the variant planned (VariantCache::Make). When it cannot be made
// (the file changed since it was opened), the answer becomes identity.
void FinishFileCoding(CodedAnswer& answer, const interfaces::FileBody& file,
                      VariantCache& variants);

// The plan for a text body: a page with its kept coded forms (variants;
// made at the level worth keeping, always off the loop), or any other text
// (variants null: coded at the fast level for this answer alone). etag: the
// text's identity validator.
CodedAnswer PlanTextCoding(const CodingDecision& decision, std::string_view text,
                           std::string_view etag, BodyVariants* variants);
// Makes the bytes planned; when the coder fails, the answer becomes
// identity.
void FinishTextCoding(CodedAnswer& answer, std::string_view text, BodyVariants* variants);

// What a server codes with: its settings and its cache of coded files
// (shared by its loops; null: files are coded for each answer alone).
struct CodingContext {
  CodingSettings settings;
  VariantCache* variants = nullptr;
};

// Content coding of a handler's answer, between the handler and
// PrepareAnswer: chooses the coding for request and, when the answer goes
// out coded, puts the coded body in writer (coded_body, or a precompressed
// sibling as its file) with Content-Encoding, the coding's ETag and, for a
// file, the original's Last-Modified; every answer of a resource that is
// sent coded gets Vary: Accept-Encoding. A request whose If-None-Match
// names the coding's ETag gets its 304 without the coded bytes being made.
//
// on_loop: called on an event loop, where only small bodies are coded.
// Returns false when coding work is left for a worker: writer.deferred then
// holds it (it finishes the coding), and nothing else of writer has changed.
// A writer already coded, or with deferred work of its own, is left as it
// is (true).
bool CodeAnswer(interfaces::ResponseWriter& writer, const RequestConditions& request,
                const CodingContext& context, bool on_loop);

}  // namespace qim::drivers
