/*
 * Keeps coded forms of one fixed body and lets them travel inside a Value. Find only looks in the
 * slots, while Make fills them, asking charge whether the result may stay. VariantsValue wraps the
 * object in a handler and VariantsOf recovers it by the handler's type.
 */
#include "Drivers/BodyVariants.hpp"

#include <utility>

#include "Interfaces/Interfaces.hpp"

namespace qim::drivers {

namespace {

// The handler a variants value holds: it writes the identity body, and its
// type lets VariantsOf find the variants again.
struct VariantsHandle {
  std::shared_ptr<BodyVariants> variants;
  void operator()(interfaces::ResponseWriter& writer, const interfaces::HTTPRequest&) const {
    writer.WriteShared(variants->Body());
  }
};

size_t Index(Coding coding) {
  return static_cast<size_t>(coding);
}

}  // namespace

BodyVariants::BodyVariants(Value body, Charge charge)
    : body_(std::move(body)), charge_(std::move(charge)) {}

std::shared_ptr<const std::string> BodyVariants::Find(Coding coding) const {
  if (coding == Coding::kIdentity) return nullptr;
  std::lock_guard lock(mutex_);
  return slots_[Index(coding)];
}

std::shared_ptr<const std::string> BodyVariants::Make(Coding coding) {
  if (coding == Coding::kIdentity) return nullptr;
  // Lock order is making_, then mutex_. Coding and charge run under making_ alone, so charge may
  // call Find or KeptBytes, but calling Make would deadlock.
  std::lock_guard making(making_);
  bool refused;
  {
    std::lock_guard lock(mutex_);
    // Another thread may have finished this coding while we waited for making_.
    if (slots_[Index(coding)]) return slots_[Index(coding)];
    refused = refused_[Index(coding)];
  }
  // Bytes that cannot be kept are made for one answer each: not worth the
  // best level.
  std::optional<std::string> coded =
      Encode(coding, Text(), refused ? CodingLevel::kFast : CodingLevel::kKeep);
  if (!coded) return nullptr;
  auto bytes = std::make_shared<const std::string>(std::move(*coded));
  const size_t cost = bytes->size() + kOverhead;
  // Once refused, charge is not asked again for this coding. A 1000-byte result is charged as
  // 1064.
  const bool keep = !refused && (!charge_ || charge_(cost));
  std::lock_guard lock(mutex_);
  if (keep) {
    slots_[Index(coding)] = bytes;
    kept_ += cost;
  } else {
    refused_[Index(coding)] = true;
  }
  return bytes;
}

size_t BodyVariants::KeptBytes() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

Value VariantsValue(std::shared_ptr<BodyVariants> variants) {
  if (!variants) return Value();
  return Value(Handler(VariantsHandle{std::move(variants)}));
}

std::shared_ptr<BodyVariants> VariantsOf(const Value& value) {
  if (!value.is_handler()) return nullptr;
  // target gives null when the handler wraps any other type.
  const VariantsHandle* handle = value.as_handler().target<VariantsHandle>();
  return handle ? handle->variants : nullptr;
}

}  // namespace qim::drivers
