// Precompressed siblings: "name.br", "name.zst" or "name.gz" made by the
// site's owner (brotli, zstd, gzip -k), sent for "name" to those who accept
// the coding, so that nothing is coded while serving.
//
// A sibling is used only when it is a regular file, not empty, and not older
// than its original (its modification time is the original's or later): a
// sibling left behind when the original was edited is ignored, and the
// original is coded on the fly or sent as it is.
//
//   auto br = OpenSibling(path, file->State(), Coding::kBrotli);
//   if (br) ... send br (Content-Encoding: br, Content-Length br->Size()),
//           ETag SiblingETag(*file, *br, Coding::kBrotli), Last-Modified of file
//
// The answer from a sibling is the original's, coded: the original's
// Content-Type and Last-Modified (the content it decodes to is the
// original's), and a strong ETag of its own that changes when either file
// changes. A sibling asked for by its own name is a file like any other,
// sent with its own type (".gz" as application/gzip, ".zst" as
// application/zstd, ".br" as application/x-brotli) and no Content-Encoding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Drivers/ContentCoding.hpp"
#include "Interfaces/FileBody.hpp"
#include "Utils/FileState.hpp"

namespace qim::drivers {

// ".br", ".zst", ".gz"; empty for identity.
std::string_view SiblingSuffix(Coding coding);

// The sibling of the file at path for coding, open, when it can stand for
// it: a regular file, not empty, modified no earlier than original (the
// state of the file at path on this request). Null otherwise. One open when
// there is none (a missing sibling costs one failed open), one open and one
// fstat when there is.
std::shared_ptr<const interfaces::FileBody> OpenSibling(std::string_view path,
                                                        const utils::FileState& original,
                                                        Coding coding);

// The ETag of an answer sent from sibling: the original's tag with a digest
// of the sibling's identity, size and modification time and the coding's
// token inside the quotes ("<original>-<16 hex digits>-br").
std::string SiblingETag(const interfaces::FileBody& original, const interfaces::FileBody& sibling,
                        Coding coding);

}  // namespace qim::drivers
