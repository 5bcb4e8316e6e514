/*
 * Pins down the HTML that image, video and audio marks produce. Each test builds an engine and
 * sends marks through one helper, which analyses them as running text or link text; the result is
 * then compared whole or searched for a telling piece. Image marks become a placeholder picture
 * that carries its list of links, while video and audio marks become either a media element or a
 * bold service name, depending on the first link and on the host lists the engine was built with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Modules/Pergal/Includes.hpp"

namespace qim::pergal {
namespace {

// Media marks rendered in running text, as paragraphs and links render them.
std::string Inline(const Pergal& engine, const std::string& text, int mode = PGL.SUBITEM,
                   int language = PGL.HTML) {
  // A new context for each call keeps anything one analysis records from reaching the next, so the
  // cases can run in any order on one engine.
  PGLContext context;
  return engine.Analyse(text, language, mode, "", context);
}

// Two links without a title: both appear as plain images inside noscript, the placeholder has no
// title or alt, and there is no text span. Two tests compare against this same string.
const std::string kNoTitleAB =
    "<span class=\"pgl-media emd-image\" data-type=\"image\" data-status=\"unprocessed\">"
    "<noscript><img src=\"a.png\" /><img src=\"b.png\" /></noscript>"
    "<img src=\"/images/Pergal.png\" data-sources=\"WyJhLnBuZyIsImIucG5nIl0=\" data-i=\"0\" />"
    "<span class=\"image\"></span></span>";

TEST(MediaTest, ImagesCarryTheirLinksTitleAndSources) {
  const auto engine = NewPergal();
  struct Case {
    std::string mark;
    std::string html;
  };
  const std::string titled =
      "<span class=\"pgl-media emd-image\" data-type=\"image\" data-status=\"unprocessed\">"
      "<noscript><img src=\"a.png\" title=\"Two cats\" alt=\"Two cats\" />"
      "<img src=\"b.png\" title=\"Two cats\" alt=\"Two cats\" /></noscript>"
      "<img src=\"/images/Pergal.png\" title=\"Two cats\" alt=\"Two cats\" "
      "data-sources=\"WyJhLnBuZyIsImIucG5nIl0=\" data-i=\"0\" />"
      "<span class=\"image\"></span><span class=\"text\">Two cats</span></span>";
  // Template for one link. The upper-case words are slots, and they don't clash with the
  // lower-case data-type and text around them because find is case-sensitive.
  const std::string one =
      "<span class=\"pgl-media emd-image\" data-type=\"TYPE\" data-status=\"unprocessed\">"
      "<noscript><img src=\"a.png\"ATTR /></noscript>"
      "<img src=\"/images/Pergal.png\"ATTR data-sources=\"WyJhLnBuZyJd\" data-i=\"0\" />"
      "<span class=\"image\"></span>TEXT</span>";
  auto single = [&](const std::string& type, const std::string& title) {
    std::string html = one;
    html.replace(html.find("TYPE"), 4, type);
    const std::string attr = title.empty() ? "" : " title=\"" + title + "\" alt=\"" + title + "\"";
    // The same replacement runs twice because each find stops at the first slot left: the first
    // call fills the noscript image, the second the placeholder. A title containing ATTR or TEXT
    // would be found before the real slot and spoil the expected string.
    html.replace(html.find("ATTR"), 4, attr);
    html.replace(html.find("ATTR"), 4, attr);
    html.replace(html.find("TEXT"), 4,
                 title.empty() ? "" : "<span class=\"text\">" + title + "</span>");
    return html;
  };
  // The outer parenthesis on each side belongs to the raw string, so the mark itself starts with
  // two. The cases vary one thing at a time: blanks or a tab between links, either quote or none,
  // padding that gets trimmed, and a type word in mixed case that comes out in lower case.
  const std::vector<Case> cases = {
      {R"(((!image "a.png b.png" "Two cats")))", titled},
      {R"(((!image 'a.png	b.png' 'Two cats')))", titled},
      {R"(((!image "  a.png   b.png " Two cats )))", titled},
      {R"(((!image "a.png b.png")))", kNoTitleAB},
      {R"(((!image a.png)))", single("image", "")},
      {R"(((!image   a.png   )))", single("image", "")},
      {R"(((!IMAGE a.png)))", single("image", "")},
      {R"(((!Picture 'a.png' "A <b>bold</b> title")))", single("picture", "A <b>bold</b> title")},
      {R"(((!icon a.png ' spaced ')))", single("icon", "spaced")},
      {R"(((!image a.png "say \\"hi\\"")))", single("image", R"(say \\"hi\\")")},
      {R"(((!image a.png "")))", single("image", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    EXPECT_EQ(Inline(*engine, c.mark), c.html);
    // Link text must give the same result, so the media module has to stay active when LINKED is
    // added to the mode.
    EXPECT_EQ(Inline(*engine, c.mark, PGL.SUBITEM | PGL.LINKED), c.html);
  }
  // The sources are the JSON list of the links, with <, > and & escaped.
  EXPECT_NE(BuildHTMLImage({"<b>&.png"}, "image", "")
                .find("data-sources=\"WyJcdTAwM2NiXHUwMDNlXHUwMDI2LnBuZyJd\""),
            std::string::npos);
  EXPECT_NE(BuildHTMLImage({}, "image", "").find("data-sources=\"W10=\""), std::string::npos);
}

TEST(MediaTest, VideosAndAudiosBecomeElementsOrServiceMarkers) {
  const auto engine = NewPergal();
  const std::string video = "<span class=\"pgl-media pgl-video\" data-type=\"";
  const std::string audio = "<span class=\"pgl-media pgl-audio\" data-type=\"";
  const std::string rest = "\" data-status=\"unprocessed\"><noscript></noscript>";
  struct Case {
    std::string mark;
    std::string html;
  };
  // A recognised service puts its own name in data-type; otherwise the mark's word is used in
  // lower case, so SOUND gives sound. A second link becomes the poster of a video and a third is
  // dropped, while audio uses just its first. Services belong to a kind: a YouTube link in an
  // audio mark still becomes an audio element.
  const std::vector<Case> cases = {
      {"((!video https://www.youtube.com/watch?v=abc))",
       video + "youtube" + rest + "<b>YOUTUBE</b></span>"},
      {"((!Video \"https://youtu.be/abc\" \"A title\"))",
       video + "youtube" + rest + "<b>YOUTUBE</b></span>"},
      {"((!video https://vimeo.com/123))", video + "vimeo" + rest + "<b>VIMEO</b></span>"},
      // Only the first link decides.
      {"((!video \"clip.mp4 https://vimeo.com/1\"))",
       video + "video" + rest +
           "<video src=\"clip.mp4\" poster=\"https://vimeo.com/1\"></video></span>"},
      {"((!video 'clip.mp4 poster.jpg extra.jpg' Title))",
       video + "video" + rest + "<video src=\"clip.mp4\" poster=\"poster.jpg\"></video></span>"},
      {"((!video clip.mp4))", video + "video" + rest + "<video src=\"clip.mp4\"></video></span>"},
      {"((!audio song.ogg \"A song\"))",
       audio + "audio" + rest + "<audio src=\"song.ogg\" controls></audio></span>"},
      {"((!SOUND 'song.ogg other.ogg'))",
       audio + "sound" + rest + "<audio src=\"song.ogg\" controls></audio></span>"},
      {"((!sound https://soundcloud.com/artist/track))",
       audio + "soundcloud" + rest + "<b>SOUNDCLOUD</b></span>"},
      {"((!audio https://www.youtube.com/x))",
       audio + "audio" + rest +
           "<audio src=\"https://www.youtube.com/x\" controls></audio></span>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    EXPECT_EQ(Inline(*engine, c.mark), c.html);
  }
}

TEST(MediaTest, ServiceHostsComeFromTheEngineSettings) {
  PGLSettings settings;
  // These lists replace the defaults instead of adding to them, and they are filled before the
  // engine is built from them.
  settings.youtube_hosts = {"tube.example", ""};
  settings.vimeo_hosts = {};
  settings.soundcloud_hosts = {"sounds.example"};
  const auto engine = NewPergal(settings);
  EXPECT_NE(Inline(*engine, "((!video https://tube.example/v/1))").find("<b>YOUTUBE</b>"),
            std::string::npos);
  // With its default host replaced, this link is treated like a file and becomes a video element.
  // The Vimeo link below does the same because that list has no hosts at all.
  EXPECT_NE(Inline(*engine, "((!video https://www.youtube.com/x))").find("<video src="),
            std::string::npos);
  EXPECT_NE(Inline(*engine, "((!video https://vimeo.com/1))").find("<video src="),
            std::string::npos);
  EXPECT_NE(Inline(*engine, "((!audio https://sounds.example/a))").find("<b>SOUNDCLOUD</b>"),
            std::string::npos);
}

TEST(MediaTest, MarksStandInRunningTextAndMalformedOnesStayText) {
  const auto engine = NewPergal();
  EXPECT_EQ(Inline(*engine, "see ((!image \"a.png b.png\")) here"), "see " + kNoTitleAB + " here");
  // Each text breaks one part of the mark: an unknown type word, no link, a missing closing
  // parenthesis, a missing opening one, and no exclamation mark.
  const std::vector<std::string> untouched = {
      "((!movie a.png))", "((!image))", "((!image a.png)", "(!image a.png))", "((image a.png))",
  };
  for (const auto& text : untouched) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Inline(*engine, text, PGL.SUBITEM | PGL.LINKED), text);
  }
  EXPECT_EQ(Inline(*engine, "((!image a.png))", PGL.SUBITEM, 0), "");
}

}  // namespace
}  // namespace qim::pergal
