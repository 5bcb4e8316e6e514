/*
 * Exercises the compressed forms kept beside one body text: made on request, found again, charged
 * through a callback and carried inside a Value. The callback's answer decides what becomes of a
 * finished coding: true keeps it for later answers, false leaves it with the caller alone. Results
 * are decoded as well as compared with Encode, which ties them both to the text and to a
 * compression level.
 */
#include "Drivers/BodyVariants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Support/Decoders.hpp"
#include "Interfaces/Interfaces.hpp"

namespace qim::drivers {
namespace {

using testing::Decode;

// The seed changes only the paragraph numbers: with seed 2, paragraph 3 is numbered 6 but still
// links to 3.md.
std::string Page(int seed) {
  std::string out = "<!doctype html><html><body>";
  for (int i = 0; i < 400; ++i) {
    out += "<p class=\"para\">Paragraph " + std::to_string(i * seed) +
           " of the page, with <a href=\"/docs/" + std::to_string(i % 17) + ".md\">a link</a>.</p>";
  }
  return out + "</body></html>";
}

TEST(BodyVariantsTest, EachCodingIsMadeOnceAndChargedOnce) {
  const Value page(Page(1));
  std::vector<size_t> charges;
  BodyVariants variants(page, [&charges](size_t bytes) {
    charges.push_back(bytes);
    return true;
  });
  EXPECT_EQ(&variants.Body().as_string(), &page.as_string());  // shared, not copied
  size_t kept = 0;
  for (Coding coding : {Coding::kBrotli, Coding::kZstd, Coding::kGzip}) {
    // Find only looks and makes nothing, so it gives null until Make has run for this coding.
    EXPECT_EQ(variants.Find(coding), nullptr);
    auto made = variants.Make(coding);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Decode(coding, *made), page.as_string());
    // At the level worth keeping.
    EXPECT_EQ(*made, *Encode(coding, page.as_string(), CodingLevel::kKeep));
    EXPECT_EQ(variants.Find(coding).get(), made.get());
    EXPECT_EQ(variants.Make(coding).get(), made.get());
    // Each kept coding counts with a fixed overhead on top of its bytes, so the total below
    // includes kOverhead three times.
    kept += made->size() + BodyVariants::kOverhead;
  }
  EXPECT_EQ(charges.size(), 3u);
  EXPECT_EQ(variants.KeptBytes(), kept);
  EXPECT_EQ(variants.Find(Coding::kIdentity), nullptr);
  // The plain text is already there as Body, so identity is neither found nor made.
  EXPECT_EQ(variants.Make(Coding::kIdentity), nullptr);
}

TEST(BodyVariantsTest, BytesNobodyPaysForServeOneAnswerAtATime) {
  const Value page(Page(2));
  int asked = 0;
  BodyVariants variants(page, [&asked](size_t) {
    ++asked;
    return false;
  });
  auto first = variants.Make(Coding::kBrotli);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Decode(Coding::kBrotli, *first), page.as_string());
  EXPECT_EQ(variants.Find(Coding::kBrotli), nullptr);
  // Made again for the next answer, at the fast level, without asking again.
  auto second = variants.Make(Coding::kBrotli);
  ASSERT_NE(second, nullptr);
  // Comparing addresses works because first is still held: the new string cannot take over its
  // memory.
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*second, *Encode(Coding::kBrotli, page.as_string(), CodingLevel::kFast));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(variants.KeptBytes(), 0u);
}

TEST(BodyVariantsTest, ConcurrentAnswersWaitForOneCoding) {
  const Value page(Page(3));
  std::atomic<int> charges{0};
  BodyVariants variants(page, [&charges](size_t) {
    ++charges;
    return true;
  });
  std::vector<std::shared_ptr<const std::string>> made(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < made.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes its own element, so the vector needs no lock.
    threads.emplace_back([&, i] { made[i] = variants.Make(Coding::kZstd); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& bytes : made) EXPECT_EQ(bytes.get(), made[0].get());
  EXPECT_EQ(charges.load(), 1);
}

TEST(BodyVariantsTest, TravelsInAResponseMapAsAHandlerOfItsBody) {
  const Value page(Page(4));
  auto variants = std::make_shared<BodyVariants>(page, nullptr);
  const Value carried = VariantsValue(variants);
  ASSERT_TRUE(carried.is_handler());
  EXPECT_EQ(VariantsOf(carried), variants);
  EXPECT_EQ(VariantsOf(Value(carried)), variants);  // copies hold the same

  // Called, it writes the identity body, shared.
  interfaces::ResponseWriter writer;
  carried.as_handler()(writer, interfaces::HTTPRequest());
  EXPECT_EQ(&writer.shared_body.as_string(), &page.as_string());

  EXPECT_EQ(VariantsOf(Value("text")), nullptr);
  EXPECT_EQ(VariantsOf(Value()), nullptr);
  // An ordinary handler is the same kind of Value from outside, so being a handler is not enough
  // to be taken for variants.
  EXPECT_EQ(VariantsOf(
                Value(Handler([](interfaces::ResponseWriter&, const interfaces::HTTPRequest&) {}))),
            nullptr);
  EXPECT_TRUE(VariantsValue(nullptr).is_null());
}

}  // namespace
}  // namespace qim::drivers
