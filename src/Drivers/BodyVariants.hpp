// The coded forms of one body that does not change (a page the page cache
// keeps): each coding made at most once, when it is first asked for, and
// kept beside the body for as long as the body is kept.
//
//   auto variants = std::make_shared<BodyVariants>(page_text, charge);
//   // On the event loop: sent coded when made, else made on a worker.
//   if (auto br = variants->Find(Coding::kBrotli)) ... send *br
//   else writer.Defer([variants](...) { auto br = variants->Make(Coding::kBrotli); ... });
//
// Made at CodingLevel::kKeep: slow (milliseconds for a page of some KB), so
// Make never runs on an event loop. Whoever keeps the body pays for what is
// kept with it: charge is asked once per coding made, with its size, and
// answers whether the bytes may be kept (the page cache charges them to the
// page, within its capacity, and drops them with it). Bytes that may not be
// kept serve the answer that made them; from then on that coding is made
// for each answer at CodingLevel::kFast, as for a body nobody keeps.
//
// Every member is safe to call from any thread. Find takes a short lock;
// Make holds a second lock while it codes, so that concurrent Makes of the
// same body wait for one another rather than code the same bytes twice
// (Find never waits for a Make).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Drivers/ContentCoding.hpp"
#include "Utils/Value.hpp"

namespace qim::drivers {

class BodyVariants {
 public:
  // Asked to keep bytes more; false: they may not be kept.
  using Charge = std::function<bool(size_t bytes)>;

  // body: a text or bytes value, shared (not copied). charge null: every
  // coding made is kept, unaccounted.
  BodyVariants(Value body, Charge charge);
  BodyVariants(const BodyVariants&) = delete;
  BodyVariants& operator=(const BodyVariants&) = delete;

  // The identity bytes.
  const Value& Body() const { return body_; }
  std::string_view Text() const { return body_.as_string(); }

  // The bytes in coding when they have been made and kept; null when they
  // must be made. Identity: null (the body itself is sent).
  std::shared_ptr<const std::string> Find(Coding coding) const;
  // The bytes in coding, made now unless made already; null when the coder
  // failed. Slow: never on an event loop.
  std::shared_ptr<const std::string> Make(Coding coding);

  // What charge has accepted so far.
  size_t KeptBytes() const;

  // What one kept coding is charged beyond its bytes.
  static constexpr size_t kOverhead = 64;

 private:
  const Value body_;
  const Charge charge_;
  mutable std::mutex mutex_;  // slots_ and kept_
  std::array<std::shared_ptr<const std::string>, kCodingCount> slots_;
  // Codings whose bytes charge refused to keep.
  std::array<bool, kCodingCount> refused_{};
  size_t kept_ = 0;
  std::mutex making_;  // held while a coding is made
};

// A value that holds variants, to travel in a response map (its "codings"
// entry): a handler that writes the identity body. VariantsOf gives the
// variants back (null for any other value).
Value VariantsValue(std::shared_ptr<BodyVariants> variants);
std::shared_ptr<BodyVariants> VariantsOf(const Value& value);

}  // namespace qim::drivers
