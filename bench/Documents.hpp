// Benchmark documents: the same page written in Pergal and in Markdown.
//
// A document is a title and an introduction followed by numbered sections
// until it reaches the wanted size. Every section holds the constructs a real
// page mixes: headings, paragraphs with bold, italic, underline, strike-through
// and inline code, links in their written forms, nested lists, an ordered list,
// a table, a quote and a fenced code block. The Markdown twin has the same
// sections with the same text, written in Markdown (GitHub tables, autolinks),
// so the renderers are compared on documents of one shape and size.
#pragma once

#include <cstddef>
#include <string>

namespace qim::bench {

// A Pergal document of at least `size` bytes (one section more than needed
// at most), options block included, its body inside one Pergal block.
std::string PergalDocument(size_t size);

// The Markdown twin of PergalDocument(size), sized to the same byte count.
std::string MarkdownDocument(size_t size);

}  // namespace qim::bench
