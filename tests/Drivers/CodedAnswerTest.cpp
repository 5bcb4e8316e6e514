/*
 * Checks how the compressed form of one answer is chosen and then produced, in two steps. Planning
 * picks the coding, the ETag and the source, which is a kept variant, a sibling file or coding
 * still to be done, and says where that work belongs. Finishing does the work and fills in the
 * bytes; a plan that reports no work can be sent as it stands. Files use a VariantCache, texts an
 * optional BodyVariants. The order of writes and their timestamps matters, because siblings and
 * variants count only while they match their file.
 */
#include "Drivers/CodedAnswer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "../Support/Decoders.hpp"
#include "../Support/FileClock.hpp"
#include "../Support/TempTree.hpp"
#include "Drivers/Precompressed.hpp"

namespace qim::drivers {
namespace {

using testing::Decode;
using testing::TempTree;

std::string Script(size_t size) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    out +=
        "function f" + std::to_string(i) + "(a) { return a * " + std::to_string(i % 97) + "; }\n";
  }
  // The loop runs until the text is at least long enough, and the surplus is cut here. The result
  // is exactly size bytes, which the test one byte above the inline limit depends on.
  out.resize(size);
  return out;
}

// Sets access and modification time to the same whole second. A failed ASSERT leaves only this
// helper, not the test that called it.
void SetModified(const std::string& path, time_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Tests open the path again after a write, so that the next plan sees the file as it is then.
std::shared_ptr<const interfaces::FileBody> Open(const std::string& path) {
  return interfaces::OpenEntry(path).file;
}

// The header is matched against the default list of codings, while vary is simply set by hand.
CodingDecision Asked(std::string_view accept_encoding) {
  CodingDecision decision;
  decision.vary = true;
  decision.codings = AcceptedCodings(&accept_encoding, CodingList::Default());
  return decision;
}

// The test framework builds a new fixture for each test, so the cache starts out empty every time.
class CodedAnswerTest : public ::testing::Test {
 protected:
  TempTree tree;
  // Files are trusted at once: the variant cache's own tests look at time.
  VariantCache variants{1 << 20, VariantCache::kFileLimit, 0};
  CodingSettings settings;
};

TEST_F(CodedAnswerTest, AFileIsCodedOnceThenServedFromTheCache) {
  const std::string content = Script(9000);
  const std::string path = tree.Write("app.js", content);
  auto file = Open(path);
  CodedAnswer first = PlanFileCoding(Asked("gzip, br"), path, *file, variants, settings);
  // Brotli is chosen although the header names gzip first, so the order within the header does not
  // decide.
  EXPECT_EQ(first.coding, Coding::kBrotli);
  // The coded form gets a tag of its own, derived from the file's, because its bytes differ from
  // the plain ones.
  EXPECT_EQ(first.etag, CodedETag(file->ETag(), Coding::kBrotli));
  EXPECT_EQ(first.work, CodedAnswer::Work::kOnLoop);  // small
  EXPECT_EQ(first.bytes, nullptr);
  FinishFileCoding(first, *file, variants);
  ASSERT_NE(first.bytes, nullptr);
  EXPECT_EQ(first.work, CodedAnswer::Work::kNone);
  EXPECT_EQ(Decode(Coding::kBrotli, *first.bytes), content);
  EXPECT_EQ(first.Length(), first.bytes->size());

  // The file is opened anew, yet the same string comes back: a variant belongs to the path and its
  // unchanged file, not to one open handle.
  CodedAnswer next = PlanFileCoding(Asked("gzip, br"), path, *Open(path), variants, settings);
  EXPECT_EQ(next.work, CodedAnswer::Work::kNone);
  EXPECT_EQ(next.bytes.get(), first.bytes.get());
  EXPECT_EQ(next.etag, first.etag);

  // Larger than what is coded on the loop: a worker's job.
  const std::string large = tree.Write("large.js", Script(kInlineCodingLimit + 1));
  EXPECT_EQ(PlanFileCoding(Asked("br"), large, *Open(large), variants, settings).work,
            CodedAnswer::Work::kOffLoop);
  // Nothing asked: identity.
  EXPECT_TRUE(PlanFileCoding(CodingDecision(), path, *file, variants, settings).Identity());
  EXPECT_TRUE(PlanFileCoding(Asked("identity"), path, *file, variants, settings).Identity());
}

TEST_F(CodedAnswerTest, SiblingsStandInWhenTheyAreNotOlder) {
  const std::string content = Script(12000);
  const std::string path = tree.Write("site.js", content);
  // The times are set by hand because files written in quick succession could not be told apart
  // reliably. The gzip sibling is 100 seconds newer than the script and counts; the brotli one is
  // 100,000,000 seconds older and does not.
  SetModified(path, 1'700'000'000);
  const std::string gz =
      tree.Write("site.js.gz", *Encode(Coding::kGzip, content, CodingLevel::kKeep));
  SetModified(gz, 1'700'000'100);
  const std::string br =
      tree.Write("site.js.br", *Encode(Coding::kBrotli, content, CodingLevel::kKeep));
  SetModified(br, 1'600'000'000);  // older: left behind by an earlier version

  auto file = Open(path);
  CodedAnswer gzip = PlanFileCoding(Asked("gzip"), path, *file, variants, settings);
  ASSERT_NE(gzip.sibling, nullptr);
  EXPECT_EQ(gzip.coding, Coding::kGzip);
  EXPECT_EQ(gzip.work, CodedAnswer::Work::kNone);
  // The tag takes in the sibling as well as the file, since the bytes sent are the sibling's and
  // not ones coded here.
  EXPECT_EQ(gzip.etag, SiblingETag(*file, *gzip.sibling, Coding::kGzip));
  EXPECT_EQ(gzip.Length(), static_cast<uint64_t>(utils::FileState::Of(gz).size));
  EXPECT_EQ(Decode(Coding::kGzip, gzip.sibling->Read(0, gzip.sibling->Size())), content);

  // The stale brotli sibling is passed over: coded on the fly instead.
  CodedAnswer brotli = PlanFileCoding(Asked("br, gzip"), path, *file, variants, settings);
  // A usable gzip sibling does not win over brotli here: the preferred coding is made on the fly
  // as long as the file is within the size limit.
  EXPECT_EQ(brotli.coding, Coding::kBrotli);
  EXPECT_EQ(brotli.sibling, nullptr);
  EXPECT_EQ(brotli.work, CodedAnswer::Work::kOnLoop);

  // Above the size limit only siblings serve: br has none that counts, so
  // gzip goes out; with no sibling at all, identity.
  CodingSettings small = settings;
  // The script has 12000 bytes, so this limit rules out coding it. Only the copy of the settings
  // is changed.
  small.file_limit = 1000;
  CodedAnswer big = PlanFileCoding(Asked("br, gzip"), path, *file, variants, small);
  EXPECT_EQ(big.coding, Coding::kGzip);
  EXPECT_NE(big.sibling, nullptr);
  EXPECT_TRUE(PlanFileCoding(Asked("br, zstd"), path, *file, variants, small).Identity());
  // Without a path there are no siblings.
  EXPECT_TRUE(PlanFileCoding(Asked("gzip"), "", *file, variants, small).Identity());
}

TEST_F(CodedAnswerTest, AKeptVariantGoesFirstUntilItsFileChanges) {
  const std::string content = Script(5000);
  const std::string path = tree.Write("page.css", content);
  CodedAnswer made = PlanFileCoding(Asked("br"), path, *Open(path), variants, settings);
  // Finishing with a newly opened file works here because the file has not changed since the plan.
  FinishFileCoding(made, *Open(path), variants);
  ASSERT_NE(made.bytes, nullptr);

  // A sibling made afterwards: the kept variant still serves (no failed
  // open per request to find that it is there)...
  testing::WaitForNextTimeStamp(tree.Root());
  tree.Write("page.css.br", *Encode(Coding::kBrotli, content, CodingLevel::kKeep));
  CodedAnswer kept = PlanFileCoding(Asked("br"), path, *Open(path), variants, settings);
  EXPECT_EQ(kept.bytes.get(), made.bytes.get());
  EXPECT_EQ(kept.sibling, nullptr);

  // ...until the file changes: its variant is dropped, and the sibling is
  // stale now; an up-to-date sibling is then used.
  testing::WaitForNextTimeStamp(tree.Root());
  const std::string edited = Script(5100);
  // The wait before this write makes the edited file newer than the sibling. With equal times the
  // sibling could still count as not older, and the old content would go out.
  tree.Write("page.css", edited);
  CodedAnswer after_edit = PlanFileCoding(Asked("br"), path, *Open(path), variants, settings);
  EXPECT_EQ(after_edit.sibling, nullptr);
  EXPECT_EQ(after_edit.work, CodedAnswer::Work::kOnLoop);
  testing::WaitForNextTimeStamp(tree.Root());
  tree.Write("page.css.br", *Encode(Coding::kBrotli, edited, CodingLevel::kKeep));
  // The plan after the edit was never finished, so no variant of the edited file is kept. A kept
  // one would go before this sibling.
  CodedAnswer fresh = PlanFileCoding(Asked("br"), path, *Open(path), variants, settings);
  ASSERT_NE(fresh.sibling, nullptr);
  EXPECT_EQ(Decode(Coding::kBrotli, fresh.sibling->Read(0, fresh.sibling->Size())), edited);
}

TEST_F(CodedAnswerTest, AFileChangedWhileOpenGoesOutAsItIs) {
  const std::string path = tree.Write("log.txt", Script(3000));
  auto file = Open(path);
  CodedAnswer answer = PlanFileCoding(Asked("zstd"), path, *file, variants, settings);
  ASSERT_EQ(answer.work, CodedAnswer::Work::kOnLoop);
  {
    // The inner scope closes the stream, which writes out its buffer. Without that the file could
    // still look unchanged when the coding is finished.
    std::ofstream out(path, std::ios::app);
    out << "appended";
  }
  FinishFileCoding(answer, *file, variants);
  // The file no longer matches the state it was opened in, so the planned coding is given up. Its
  // tag is cleared too, as it named a coded form that was not made.
  EXPECT_TRUE(answer.Identity());
  EXPECT_TRUE(answer.etag.empty());
  EXPECT_EQ(answer.bytes, nullptr);
}

TEST_F(CodedAnswerTest, TextsAreCodedFromTheirKeptFormsOrForOneAnswer) {
  const std::string page = Script(30000);
  const std::string etag = "\"7530-0123456789abcdef\"";
  // There is no callback to ask for the cost here, and what is made is kept, as the second plan
  // shows.
  BodyVariants kept(Value(page), nullptr);
  CodedAnswer first = PlanTextCoding(Asked("zstd, gzip"), page, etag, &kept);
  EXPECT_EQ(first.coding, Coding::kZstd);
  // The name of the coding goes inside the closing quote, so the tag remains one quoted string.
  EXPECT_EQ(first.etag, "\"7530-0123456789abcdef-zstd\"");
  EXPECT_EQ(first.work, CodedAnswer::Work::kOffLoop);  // the level worth keeping
  FinishTextCoding(first, page, &kept);
  ASSERT_NE(first.bytes, nullptr);
  EXPECT_EQ(Decode(Coding::kZstd, *first.bytes), page);
  CodedAnswer second = PlanTextCoding(Asked("zstd, gzip"), page, etag, &kept);
  EXPECT_EQ(second.work, CodedAnswer::Work::kNone);
  EXPECT_EQ(second.bytes.get(), first.bytes.get());

  // A text nobody keeps: fast, on the loop when small.
  const std::string note = Script(2000);
  CodedAnswer small = PlanTextCoding(Asked("gzip"), note, etag, nullptr);
  EXPECT_EQ(small.work, CodedAnswer::Work::kOnLoop);
  FinishTextCoding(small, note, nullptr);
  ASSERT_NE(small.bytes, nullptr);
  EXPECT_EQ(Decode(Coding::kGzip, *small.bytes), note);
  // The same fast coding is a worker's job for this page: its 30000 bytes are too many for the
  // loop, where the 2000 of the note were not.
  EXPECT_EQ(PlanTextCoding(Asked("gzip"), page, etag, nullptr).work, CodedAnswer::Work::kOffLoop);
  // With no coding accepted the answer is plain, even though a zstd form of the page is already
  // kept.
  EXPECT_TRUE(PlanTextCoding(CodingDecision(), page, etag, &kept).Identity());
}

}  // namespace
}  // namespace qim::drivers
