/*
 * Finds the ready-coded file lying next to an original and names the answer sent from it.
 * OpenSibling builds the path from SiblingSuffix, opens it and checks the opened file's state
 * against the original's. SiblingETag then joins the original's tag with a digest folded through
 * Mix.
 */
#include "Drivers/Precompressed.hpp"

#include <charconv>
#include <cstdint>

namespace qim::drivers {

namespace {

// A 64-bit mix (splitmix64's finaliser).
uint64_t Mix(uint64_t value) {
  // Each step can be undone (xor with a shifted copy, multiplication by an odd number), so two
  // different inputs never give the same result.
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBull;
  value ^= value >> 31;
  return value;
}

}  // namespace

std::string_view SiblingSuffix(Coding coding) {
  switch (coding) {
    case Coding::kBrotli:
      return ".br";
    case Coding::kZstd:
      return ".zst";
    case Coding::kGzip:
      return ".gz";
    case Coding::kIdentity:
      break;
  }
  return {};
}

std::shared_ptr<const interfaces::FileBody> OpenSibling(std::string_view path,
                                                        const utils::FileState& original,
                                                        Coding coding) {
  const std::string_view suffix = SiblingSuffix(coding);
  // An empty suffix (identity) would make the sibling's name the original's own, so it stops here
  // before opening a file.
  if (suffix.empty() || path.empty() || !original.IsRegular()) return nullptr;
  std::string name;
  name.reserve(path.size() + suffix.size());
  name.append(path).append(suffix);
  interfaces::OpenedEntry entry = interfaces::OpenEntry(name);
  if (entry.kind != interfaces::OpenedEntry::kFile) return nullptr;
  const utils::FileState& state = entry.file->State();
  // Older than the original: made from an earlier version of it. Empty: no
  // coding makes an empty stream.
  if (state.modified_ns < original.modified_ns || state.size <= 0) return nullptr;
  return std::move(entry.file);
}

std::string SiblingETag(const interfaces::FileBody& original, const interfaces::FileBody& sibling,
                        Coding coding) {
  const utils::FileState& state = sibling.State();
  uint64_t digest = Mix(state.device);
  // Mixing after each part makes the order count: swapping inode and size gives another digest.
  for (uint64_t part :
       {state.inode, static_cast<uint64_t>(state.size), static_cast<uint64_t>(state.modified_ns)}) {
    digest = Mix(digest ^ part);
  }
  std::string tag;
  tag.reserve(96);
  original.AppendETag(tag);
  tag.pop_back();  // its closing quote
  tag += '-';
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, digest, 16).ptr;
  // to_chars writes no leading zeros, so a digest of 0xff gives "ff" and gets 14 zeros in front.
  // The width stays at 16, the most a 64-bit value needs.
  tag.append(16 - static_cast<size_t>(end - digits), '0');
  tag.append(digits, end);
  tag += '-';
  tag.append(CodingToken(coding));
  tag += '"';
  return tag;
}

}  // namespace qim::drivers
