// The reference Markdown renderers, each called in-process on a whole
// document: md4c (md_html, GitHub dialect), cmark (CommonMark) and cmark-gfm
// (with its table, strike-through and autolink extensions).
//
// libcmark and libcmark-gfm export the same symbol names, so cmark-gfm is
// loaded at run time into a scope of its own (dlopen with RTLD_LOCAL and
// RTLD_DEEPBIND) while cmark is linked as usual.
#pragma once

#include <string>
#include <string_view>

namespace qim::bench {

std::string Md4cToHtml(std::string_view markdown);
std::string CmarkToHtml(std::string_view markdown);
std::string CmarkVersion();

// The cmark-gfm renderer, loaded on first use. Ok() is false (and ToHtml
// returns "") when the library cannot be loaded; Error() says why.
class Gfm {
 public:
  static const Gfm& Get();
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  std::string Version() const;
  std::string ToHtml(std::string_view markdown) const;

 private:
  Gfm();
  bool ok_ = false;
  std::string error_;
  struct Api;
  const Api* api_ = nullptr;
};

}  // namespace qim::bench
