// md4c and cmark, linked directly (cmark-gfm lives in Gfm.cpp: its header
// declares the same names as cmark's).
#include <cmark.h>
#include <md4c-html.h>

#include <cstdlib>

#include "Renderers.hpp"

namespace qim::bench {

std::string Md4cToHtml(std::string_view markdown) {
  std::string html;
  html.reserve(markdown.size() * 3 / 2);
  md_html(
      markdown.data(), static_cast<MD_SIZE>(markdown.size()),
      [](const MD_CHAR* text, MD_SIZE size, void* out) {
        static_cast<std::string*>(out)->append(text, size);
      },
      &html, MD_DIALECT_GITHUB, 0);
  return html;
}

std::string CmarkToHtml(std::string_view markdown) {
  char* html = cmark_markdown_to_html(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT);
  std::string out(html);
  std::free(html);
  return out;
}

std::string CmarkVersion() {
  return cmark_version_string();
}

}  // namespace qim::bench
