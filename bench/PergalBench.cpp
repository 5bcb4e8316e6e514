// Rendering throughput of the markup engine over documents of growing size:
// the cost per byte must stay flat from 10 KiB to 10 MiB.
//
//   build-bench/bench/qim_pergal_bench --benchmark_filter=Render
#include <benchmark/benchmark.h>

#include <string>

#include "Modules/Pergal/Pergal.hpp"

namespace {

using qim::pergal::PGL;

// A document that mixes every block kind: headings, paragraphs with inline
// marks, nested lists, tables, quotes and code fences.
std::string Document(size_t size) {
  static const std::string section =
      "## Section title\n\n"
      "A paragraph with **bold**, *italic*, __underline__ and ``code`` text, a link\n"
      "[to somewhere](https://example.com \"Title\") and a second line of text.\n\n"
      "- first item\n"
      "  - nested item with [x] a check box\n"
      "  + another nested item\n"
      "- second item\n"
      "1. ordered\n\n"
      "[| class=\"wide\"\n"
      "|^ Name | Value | Note\n"
      "| alpha | 1 | 'quoted | cell'\n"
      "| beta | 2 | plain\n"
      "|_ total | 3 |\n"
      "|]\n\n"
      "> [!note Remember] quoted text that spans\n"
      "a second line\n\n"
      "```js\nconst x = 1 < 2;\n```\n\n";
  std::string body;
  body.reserve(size + section.size());
  while (body.size() < size) body += section;
  return "\"\"\"pgl\n" + body + "\"\"\"\n";
}

void Render(benchmark::State& state) {
  auto engine = qim::pergal::NewPergal();
  const std::string document = Document(static_cast<size_t>(state.range(0)));
  size_t out = 0;
  for (auto _ : state) {
    auto result = engine->Process(document, PGL.HTML, "/bench/doc.md");
    out = result.first.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
  state.counters["html_bytes"] = static_cast<double>(out);
}
BENCHMARK(Render)->Arg(10 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

// One paragraph line of the given size: the longest single match.
void RenderLongLine(benchmark::State& state) {
  auto engine = qim::pergal::NewPergal();
  const std::string document =
      "\"\"\"pgl\n" + std::string(static_cast<size_t>(state.range(0)), 'a') + "\n\"\"\"\n";
  for (auto _ : state) benchmark::DoNotOptimize(engine->Process(document, PGL.HTML, ""));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
}
BENCHMARK(RenderLongLine)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
