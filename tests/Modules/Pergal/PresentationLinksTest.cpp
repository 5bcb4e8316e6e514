/*
 * Checks the HTML the engine renders for a [["""…"""]] block of titles, avatars and links. Block
 * puts a body between the marks and runs it through Analyse; Wrap, Favicon and Name build the
 * expected markup, so a test states a whole block as nested calls. In a body, an unindented line
 * opens an entry and the indented lines after it belong to that entry: a leading * makes an
 * avatar, other text a link.
 */
#include "Modules/Pergal/PresentationLinks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Modules/Pergal/Includes.hpp"

namespace qim::pergal {
namespace {

std::string Block(const Pergal& engine, const std::string& body, int language = PGL.HTML) {
  PGLContext context;
  // The marks are added without line breaks, so a body that opens with its title has it right
  // behind the quotes. Each call has its own context, so nothing stored there passes from one
  // block to the next.
  return engine.Analyse("[[\"\"\"" + body + "\"\"\"]]", language, PGL.RAW, "", context);
}

std::string Wrap(const std::string& avatars, const std::string& names) {
  return "<div class=\"pgl-presentation-links\"><ul class=\"pgl-avatars\">" + avatars +
         "</ul><ul class=\"pgl-list\">" + names + "</ul></div>";
}

// images is the whole CSS value, one url('…') or several joined by bare commas; the closing
// semicolon is added here.
std::string Favicon(const std::string& link, const std::string& images) {
  return "<a href=\"" + link +
         "\" target=\"_blank\" class=\"pgl-favicon\" style=\"background-image:" + images +
         ";\"></a>";
}

std::string Name(const std::string& title, const std::vector<std::string>& links) {
  std::string html = "<li class=\"name\"><span>" + title + "</span><ul class=\"links\">";
  for (const auto& link : links) {
    html += "<li class=\"link\"><a href=\"" + link + "\" target=\"_blank\" title=\"" + link +
            "\">" + link + "</a></li>";
  }
  return html + "</ul></li>";
}

TEST(PresentationLinksTest, RendersAnEntryWithAvatarAndLinks) {
  const auto engine = NewPergal();
  const std::string body =
      "\nAda Lovelace\n"
      "  *https://img.example.org/a.png\n"
      "  https://ada.example.org/about\n"
      "\thttp://notes.example.org:8080/ada\n";
  const std::string image = BuildHTMLImage({"https://img.example.org/a.png"}, "image", "");
  // The expected block takes its image from BuildHTMLImage itself, so a change there would alter
  // both sides alike; this literal pins the encoded sources.
  EXPECT_NE(image.find("WyJodHRwczovL2ltZy5leGFtcGxlLm9yZy9hLnBuZyJd"), std::string::npos);
  EXPECT_EQ(Block(*engine, body),
            Wrap("<li title=\"Ada Lovelace\" data-i=\"0\" data-links=\"2\">"
                 "<a href=\"https://ada.example.org/about\" target=\"_blank\">" +
                     image + "</a>" +
                     Favicon("https://ada.example.org/about",
                             "url('https://ada.example.org/favicon.ico')") +
                     Favicon("http://notes.example.org:8080/ada",
                             "url('http://notes.example.org:8080/favicon.ico')") +
                     "</li>",
                 Name("Ada Lovelace",
                      {"https://ada.example.org/about", "http://notes.example.org:8080/ada"})));
}

// Indented lines before the first title are dropped, blank lines neither open nor end an entry,
// and titles lose trailing spaces and \r. Just the star is cut from an avatar, so "* y.png" keeps
// its space. Links without a web host count in data-links but get no favicon.
TEST(PresentationLinksTest, EntriesWithoutAvatarsOrLinksAndLooseLines) {
  const auto engine = NewPergal();
  const std::string body =
      "   ignored before any entry\n"
      "No links  \r\n"
      "\t*x.png\r\n"
      "\t* y.png\r\n"
      "\r\n\r\n"
      "   \t \n"
      "No avatars\n"
      "    mailto:grace@example.org\n"
      "    /local/page\n";
  EXPECT_EQ(
      Block(*engine, body),
      Wrap("<li title=\"No links\" data-i=\"0\" data-links=\"0\">" +
               BuildHTMLImage({"x.png", " y.png"}, "image", "") + "</li>" +
               "<li title=\"No avatars\" data-i=\"1\" data-links=\"2\">"
               "<a href=\"mailto:grace@example.org\" target=\"_blank\">" +
               BuildHTMLImage({}, "image", "") + "</a></li>",
           Name("No links", {}) + Name("No avatars", {"mailto:grace@example.org", "/local/page"})));
  EXPECT_NE(BuildHTMLImage({}, "image", "").find("data-sources=\"W10=\""), std::string::npos);
}

TEST(PresentationLinksTest, AddressesOnTheDefaultDomainGetTheirAlternatives) {
  const auto engine = NewPergal();
  const std::string body =
      "Docs\n"
      " *https://img.docs.localhost/a.png\n"
      " https://docs.localhost/start\n"
      " https://localhost/plain\n";
  const std::string image =
      BuildHTMLImage({"https://img.docs.localhost/a.png", "https://img.docs.local/a.png",
                      "https://img.docs.lan/a.png", "https://img.docs.test/a.png"},
                     "image", "");
  EXPECT_NE(image.find("WyJodHRwczovL2ltZy5kb2NzLmxvY2FsaG9zdC9hLnBuZyIsImh0dHBzOi8vaW1nLmRvY3Mu"
                       "bG9jYWwvYS5wbmciLCJodHRwczovL2ltZy5kb2NzLmxhbi9hLnBuZyIsImh0dHBzOi8vaW1n"
                       "LmRvY3MudGVzdC9hLnBuZyJd"),
            std::string::npos);
  EXPECT_EQ(
      Block(*engine, body),
      Wrap("<li title=\"Docs\" data-i=\"0\" data-links=\"2\">"
           "<a href=\"https://docs.localhost/start\" target=\"_blank\">" +
               image + "</a>" +
               Favicon("https://docs.localhost/start",
                       "url('https://docs.localhost/favicon.ico'),"
                       "url('https://docs.local/favicon.ico')") +
               Favicon("https://localhost/plain", "url('https://localhost/favicon.ico')") + "</li>",
           Name("Docs", {"https://docs.localhost/start", "https://localhost/plain"})));

  PGLSettings settings;
  settings.default_domain = "example.com";
  settings.alternative_suffixes = {".example.net/", ".example.org/"};
  const auto configured = NewPergal(settings);
  const std::string html =
      Block(*configured, "Site\n *https://www.example.com/me.png\n https://www.example.com/\n");
  EXPECT_NE(
      html.find(BuildHTMLImage({"https://www.example.com/me.png", "https://www.example.net/me.png",
                                "https://www.example.org/me.png"},
                               "image", "")),
      std::string::npos);
  // The semicolon after the second url shows that the list ends there, without the .example.org
  // alternative.
  EXPECT_NE(html.find("url('https://www.example.com/favicon.ico'),"
                      "url('https://www.example.net/favicon.ico');"),
            std::string::npos);
}

TEST(PresentationLinksTest, SeveralEntriesAreNumberedAndTheBlockNeedsItsMarks) {
  const auto engine = NewPergal();
  // The last title ends the body without a line break and must still become entry 2, counting from
  // 0.
  const std::string html = Block(*engine, "One\nTwo\n  https://two.example/\nThree");
  EXPECT_NE(html.find("<li title=\"One\" data-i=\"0\" data-links=\"0\">"), std::string::npos);
  EXPECT_NE(html.find("<li title=\"Two\" data-i=\"1\" data-links=\"1\">"), std::string::npos);
  EXPECT_NE(html.find("<li title=\"Three\" data-i=\"2\" data-links=\"0\">"), std::string::npos);
  // An empty body still renders both lists, whereas language 0 renders nothing.
  EXPECT_EQ(Block(*engine, "", PGL.HTML), Wrap("", ""));
  EXPECT_EQ(Block(*engine, "One", 0), "");

  // Not at the start of a line, or without its closing quotes: no block.
  PGLContext context;
  // Two quotes before the ]] do not close the block. The check looks for the class prefix alone,
  // so it holds whatever else the engine makes of the text.
  const std::string unclosed = "[[\"\"\"One\n  https://x.example/\n\"\"]]";
  EXPECT_EQ(engine->Analyse(unclosed, PGL.HTML, PGL.RAW, "", context).find("pgl-presentation"),
            std::string::npos);
}

}  // namespace
}  // namespace qim::pergal
