// Writes the benchmark documents to files, and checks that every renderer
// understood its document (tables, links and code came out as HTML).
//
//   qim_bench_fixtures pergal SIZE FILE     a Pergal document of SIZE bytes
//   qim_bench_fixtures markdown SIZE FILE   its Markdown twin
//   qim_bench_fixtures check                render the 10 KiB pair, print sizes
//   qim_bench_fixtures render FILE [N]      render FILE N times (default 1) with
//                                           the Pergal engine, print the HTML
//                                           once (for profilers and for diffs)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "Documents.hpp"
#include "Modules/Pergal/Pergal.hpp"
#include "Renderers.hpp"

namespace {

int Usage() {
  std::cerr << "usage: qim_bench_fixtures pergal|markdown SIZE FILE | check\n";
  return 2;
}

bool Has(const std::string& html, const char* what) {
  return html.find(what) != std::string::npos;
}

int Check() {
  using namespace qim::bench;
  const std::string pergal = PergalDocument(10 * 1024);
  const std::string markdown = MarkdownDocument(10 * 1024);
  auto engine = qim::pergal::NewPergal();
  const std::string qim = engine->Process(pergal, qim::pergal::PGL.HTML, "/tmp/page.md").first;
  const std::string md4c = Md4cToHtml(markdown);
  const std::string cmark = CmarkToHtml(markdown);
  const std::string gfm = Gfm::Get().ToHtml(markdown);
  std::printf("input: pergal %zu bytes, markdown %zu bytes\n", pergal.size(), markdown.size());
  int failures = 0;
  auto report = [&](const char* name, const std::string& html, bool tables) {
    const bool ok = Has(html, "<a href=") && Has(html, "<h2") && Has(html, "<li>") &&
                    Has(html, "<blockquote") && Has(html, "&lt;") &&
                    (!tables || Has(html, "<table"));
    std::printf("%-10s %7zu bytes of HTML  %s\n", name, html.size(), ok ? "ok" : "INCOMPLETE");
    failures += ok ? 0 : 1;
  };
  report("qim", qim, true);
  report("md4c", md4c, true);
  report("cmark", cmark, false);
  if (Gfm::Get().Ok()) {
    report("cmark-gfm", gfm, true);
  } else {
    std::printf("cmark-gfm  unavailable: %s\n", Gfm::Get().Error().c_str());
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int Render(const char* file, long times) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto engine = qim::pergal::NewPergal();
  std::string html;
  for (long i = 0; i < times; ++i) {
    html = engine->Process(text, qim::pergal::PGL.HTML, file).first;
  }
  std::cout << html;
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "check") return Check();
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "render") {
    return Render(argv[2], argc == 4 ? std::strtol(argv[3], nullptr, 10) : 1);
  }
  if (argc != 4) return Usage();
  const std::string kind = argv[1];
  const size_t size = std::strtoull(argv[2], nullptr, 10);
  std::string text;
  if (kind == "pergal") {
    text = qim::bench::PergalDocument(size);
  } else if (kind == "markdown") {
    text = qim::bench::MarkdownDocument(size);
  } else {
    return Usage();
  }
  std::ofstream out(argv[3], std::ios::binary);
  out << text;
  return out ? 0 : 1;
}
