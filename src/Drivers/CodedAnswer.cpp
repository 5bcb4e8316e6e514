/*
 * Picks a compressed form for a file or text answer and puts it into the response writer. The work
 * has two halves: planning settles the coding and its validator without running a coder, and
 * finishing makes the bytes, so that a 304 or a move to a worker can come between them. CodeAnswer
 * drives both. On a loop it may park itself in writer.deferred; the worker then runs it again and
 * plans afresh from the unchanged writer. Once writer.coded is set, a further call does nothing.
 */
#include "Drivers/CodedAnswer.hpp"

#include <algorithm>
#include <utility>

#include "Drivers/HTTPConditions.hpp"
#include "Drivers/Precompressed.hpp"

namespace qim::drivers {

namespace {

// Replaces the whole plan, so no validator, sibling or pending work of the abandoned coding
// survives.
void BecomeIdentity(CodedAnswer& answer) {
  answer = CodedAnswer();
}

}  // namespace

uint64_t CodedAnswer::Length() const {
  if (sibling) return sibling->Size();
  return bytes ? bytes->size() : 0;
}

CodedAnswer PlanFileCoding(const CodingDecision& decision, std::string_view path,
                           const interfaces::FileBody& file, VariantCache& variants,
                           const CodingSettings& settings) {
  CodedAnswer answer;
  // The stricter limit decides: with 1 MiB in the settings and 512 KiB in the cache, a 600 KiB
  // file can go out coded only through a sibling.
  const bool makeable = file.Size() <= std::min(settings.file_limit, variants.FileLimit());
  for (Coding coding : decision.codings) {
    if (makeable) {
      if (auto kept = variants.Find(file, coding)) {
        answer.coding = coding;
        answer.etag = CodedETag(file.ETag(), coding);
        answer.bytes = std::move(kept);
        return answer;
      }
    }
    if (!path.empty()) {
      if (auto sibling = OpenSibling(path, file.State(), coding)) {
        answer.coding = coding;
        // A sibling is a file of its own, so its tag is built from both files and not from the
        // original's alone.
        answer.etag = SiblingETag(file, *sibling, coding);
        answer.sibling = std::move(sibling);
        return answer;
      }
    }
    // Ends the search at the first coding that can be made, even if a later one is already kept:
    // with br before gzip and only gzip kept, a makeable file still gets br.
    if (makeable) {
      answer.coding = coding;
      // The validator is known before any bytes exist, which lets CodeAnswer answer If-None-Match
      // without coding.
      answer.etag = CodedETag(file.ETag(), coding);
      answer.work = file.Size() <= kInlineCodingLimit ? CodedAnswer::Work::kOnLoop
                                                      : CodedAnswer::Work::kOffLoop;
      return answer;
    }
  }
  return answer;
}

void FinishFileCoding(CodedAnswer& answer, const interfaces::FileBody& file,
                      VariantCache& variants) {
  // Covers both an identity answer and a plan whose bytes or sibling were found at once.
  if (answer.work == CodedAnswer::Work::kNone) return;
  answer.bytes = variants.Make(file, answer.coding);
  answer.work = CodedAnswer::Work::kNone;
  if (!answer.bytes) BecomeIdentity(answer);
}

CodedAnswer PlanTextCoding(const CodingDecision& decision, std::string_view text,
                           std::string_view etag, BodyVariants* variants) {
  CodedAnswer answer;
  if (decision.codings.empty()) return answer;
  // Any coding can be made from text: the client's first.
  answer.coding = decision.codings[0];
  // An empty etag stays empty here, and SetCodedFields then sends no ETag.
  answer.etag = CodedETag(etag, answer.coding);
  if (variants) {
    answer.bytes = variants->Find(answer.coding);
    if (!answer.bytes) answer.work = CodedAnswer::Work::kOffLoop;
  } else {
    answer.work = text.size() <= kInlineCodingLimit ? CodedAnswer::Work::kOnLoop
                                                    : CodedAnswer::Work::kOffLoop;
  }
  return answer;
}

void FinishTextCoding(CodedAnswer& answer, std::string_view text, BodyVariants* variants) {
  if (answer.work == CodedAnswer::Work::kNone) return;
  answer.work = CodedAnswer::Work::kNone;
  if (variants) {
    answer.bytes = variants->Make(answer.coding);
  } else if (auto coded = Encode(answer.coding, text, CodingLevel::kFast)) {
    answer.bytes = std::make_shared<const std::string>(std::move(*coded));
  }
  if (!answer.bytes) BecomeIdentity(answer);
}

namespace {

// The request's side of the coding decision, kept for a worker.
struct CodingWork {
  // Held by value, while context is only pointed to and so must outlive the deferred work.
  RequestConditions request;
  const CodingContext* context;
  void operator()(interfaces::ResponseWriter& writer) const {
    // Passing false for on_loop keeps the worker's run from deferring again.
    CodeAnswer(writer, request, *context, false);
  }
};

// Whether If-None-Match names the coded answer's validator: then the answer
// is a 304, and its coded bytes are never needed.
bool NotModified(const RequestConditions& request, const CodedAnswer& coded) {
  return request.if_none_match && !coded.etag.empty() &&
         ETagListMatches(*request.if_none_match, coded.etag);
}

void SetCodedFields(interfaces::ResponseWriter& writer, const CodedAnswer& coded) {
  writer.SetHeader("Content-Encoding", CodingToken(coded.coding));
  if (!coded.etag.empty()) writer.SetHeader("ETag", coded.etag);
}

}  // namespace

bool CodeAnswer(interfaces::ResponseWriter& writer, const RequestConditions& request,
                const CodingContext& context, bool on_loop) {
  // With deferred work the body is not final yet; FinishOffLoop runs that work first and then
  // calls this again.
  if (writer.coded || writer.deferred || !context.settings.enabled) return true;
  const std::string* type = writer.FindHeader("Content-Type");
  if (!type || !IsCompressibleType(*type)) {
    writer.coded = true;
    return true;
  }
  const std::string* cache_control = writer.FindHeader("Cache-Control");
  std::string_view accept_encoding;
  if (request.accept_encoding) accept_encoding = *request.accept_encoding;
  CodingFacts facts;
  facts.get_or_head = request.get || request.head;
  facts.range = request.range.has_value();
  // facts points at the local view, which must therefore live until DecideCoding has returned.
  facts.accept_encoding = request.accept_encoding ? &accept_encoding : nullptr;
  facts.status = writer.status;
  facts.content_type = *type;
  facts.encoded = writer.FindHeader("Content-Encoding") != nullptr;
  facts.cache_control = cache_control ? std::string_view(*cache_control) : std::string_view();
  facts.size = writer.file ? writer.file->Size() : writer.Body().size();
  facts.allowed = writer.compression;
  const CodingDecision decision = DecideCoding(facts, context.settings);
  if (!decision.vary) {
    writer.coded = true;
    return true;
  }

  CodedAnswer coded;
  // A text's kept forms serve only the very text they were made from.
  const std::shared_ptr<BodyVariants> variants = VariantsOf(writer.codings);
  // Compares addresses, not contents: a body that is a copy of the kept text, or was changed, is
  // coded for this answer alone.
  BodyVariants* const kept =
      !writer.file && variants && variants->Text().data() == writer.Body().data() ? variants.get()
                                                                                  : nullptr;
  if (writer.file) {
    // Without a cache no file coding is planned and the answer stays identity, so the later
    // dereference of context.variants is reached only when it is set.
    if (context.variants && !decision.codings.empty()) {
      coded = PlanFileCoding(decision, writer.file_path, *writer.file, *context.variants,
                             context.settings);
    }
  } else if (!decision.codings.empty()) {
    const std::string* etag = writer.FindHeader("ETag");
    coded = PlanTextCoding(decision, writer.Body(),
                           etag ? std::string_view(*etag) : std::string_view(), kept);
  }
  // Must come before the first change to writer, since the worker repeats the decision from it. A
  // matching If-None-Match needs no worker.
  if (coded.work == CodedAnswer::Work::kOffLoop && on_loop && !NotModified(request, coded)) {
    writer.deferred = CodingWork{request, &context};
    return false;
  }

  writer.coded = true;
  // Set for identity answers too: a cache must not hand this client's form to one that accepts
  // other codings.
  writer.SetHeader("Vary", AddVaryAcceptEncoding(writer.FindHeader("Vary")));
  if (coded.Identity()) return true;
  // When the bytes are already at hand, a match takes the normal path below, as nothing is left to
  // save.
  if (NotModified(request, coded) && coded.work != CodedAnswer::Work::kNone) {
    // A 304 follows: its validator is the coding's, and nothing is coded.
    if (!coded.etag.empty()) writer.SetHeader("ETag", coded.etag);
    return true;
  }
  if (writer.file) {
    const interfaces::FileBody& file = *writer.file;
    FinishFileCoding(coded, file, *context.variants);
    // The coded fields wait until here, so a failed coding leaves the handler's own ETag in place.
    if (coded.Identity()) return true;
    // The coded answer is the file's: its date, whatever bytes carry it.
    const interfaces::FileBody::KeptForms* forms = file.Kept();
    if (!writer.FindHeader("Last-Modified")) {
      writer.SetHeader(
          "Last-Modified",
          forms ? forms->last_modified
                : FormatHTTPDate(static_cast<std::time_t>(file.ModifiedNs() / 1'000'000'000)));
    }
    SetCodedFields(writer, coded);
    // file and forms refer to what writer.file holds, so all reads through them come before it is
    // replaced or reset.
    if (coded.sibling) {
      writer.file = std::move(coded.sibling);
      writer.coded_file = true;
    } else {
      writer.file.reset();
      writer.coded_body = std::move(coded.bytes);
    }
    return true;
  }
  FinishTextCoding(coded, writer.Body(), kept);
  if (coded.Identity()) return true;
  SetCodedFields(writer, coded);
  writer.coded_body = std::move(coded.bytes);
  return true;
}

}  // namespace qim::drivers
