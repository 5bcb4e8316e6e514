// Included files and media marks.
//
// "[[include path]]" at the start of a line inserts another file, resolved
// against the directory of the document being rendered, inside a section that
// links to it: "*.w.md" is rendered as a whole document (Process), "*.md" as
// markup (Analyse in RAW mode), anything else is inserted as it stands.
// Nested includes resolve against the included file's own directory. An
// include of a file already being rendered higher up the same page (the page
// itself included), or more than kMaxIncludeDepth levels deep, renders its
// section and link without content; so does a path ending in ".", "/" or "\".
//
// "((!type links title))" marks (image, picture, icon, video, audio, sound)
// become an image placeholder filled in by the page script, a video or audio
// element, or a marker for the YouTube, Vimeo and SoundCloud services, whose
// host names come from the engine's settings (PGLSettings.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Modules/Pergal/Pergal.hpp"

namespace qim::pergal {

// Deepest chain of includes rendered within one page; the next level renders
// its section without content.
inline constexpr size_t kMaxIncludeDepth = 16;

void ModuleInclude(std::string& out, const Pergal& engine, const PatternMatch& matches,
                   int language, std::string_view path, PGLContext& context);
void ModuleMedia(std::string& out, const Pergal& engine, const PatternMatch& matches, int language,
                 std::string_view path, PGLContext& context);

// The image placeholder for links: noscript images, the placeholder image
// "/images/Pergal.png" carrying the links as Base64 of their JSON list in
// data-sources, and the title as a text span when there is one.
std::string BuildHTMLImage(const std::vector<std::string>& links, std::string_view type,
                           std::string_view title);

// path itself when it names an existing directory, else its parent directory
// (the path up to its last "/", cleaned lexically; "." when it has none).
std::string GetDirectory(std::string_view path);
// The whole content of the regular file at path; empty when nothing is there,
// when it is a directory or anything but a regular file, or when it cannot be
// read.
std::string LoadFile(std::string_view path);
// The same, with the state of what was read (or of why nothing was: a failed
// open or read gives its error).
std::string LoadFile(std::string_view path, utils::FileState& state);

}  // namespace qim::pergal
