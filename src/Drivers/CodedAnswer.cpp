#include "Drivers/CodedAnswer.hpp"

#include <algorithm>
#include <utility>

#include "Drivers/Precompressed.hpp"

namespace qim::drivers {

namespace {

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
        answer.etag = SiblingETag(file, *sibling, coding);
        answer.sibling = std::move(sibling);
        return answer;
      }
    }
    if (makeable) {
      answer.coding = coding;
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

}  // namespace qim::drivers
