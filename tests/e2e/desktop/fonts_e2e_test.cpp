// How WebKitGTK lays out the text of a message body: every font list the display document
// writes is measured in the real frame, the advance of a digit and of a space against the face
// the list stands for. And the interface's own stacks, which the shell gives the pages less the
// families fontconfig does not have: the text is laid out in the face it was before.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "desktop.hpp"
#include "morvane/sanitize/display.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Run inside the body frame. For each element `css` of it: the advances of "0", "i", " " and
// "30" in it and in a span of the reference face `face` placed beside it.
constexpr const char* kAdvances = R"(
  const d = document;
  const width = (parent, text, face) => {
    const s = d.createElement('span');
    s.textContent = text;
    s.style.whiteSpace = 'pre';
    if (face) s.style.fontFamily = face;
    parent.appendChild(s);
    const w = s.getBoundingClientRect().width;
    s.remove();
    return w;
  };
  return arguments[0].map(([css, face]) => {
    const el = d.querySelector(css);
    if (!el) return {css, missing: true};
    const at = (f) => Object.fromEntries(['0', 'i', ' ', '30'].map((t) => [t, width(el, t, f)]));
    return {css, own: at(null), face: at(face), size: parseFloat(getComputedStyle(el).fontSize)};
  });)";

class BodyFonts : public Desktop {
 protected:
  // The first message of the main list read with `html` as its body; an empty one shows its text.
  void read_first_with_body(const std::string& html, const std::string& ready) {
    ASSERT_TRUE(wait_for_list());
    const json first = newest_in_largest_inbox();
    ok("e2e_message_html", {{"account_id", first["account_id"]}, {"id", first["id"]}, {"html", html}});
    ASSERT_TRUE(read_row(0, first["subject"].get<std::string>()));
    ASSERT_TRUE(enter_body_frame());
    const bool shown = s().wait_until("document.querySelector(" + json(ready).dump() + ")", 15s);
    // The faces are loaded once the frame's fonts are.
    auto loaded = s().execute_async("document.fonts.ready.then(() => done(true), () => done(false));");
    s().post("/frame/parent", json::object());
    ASSERT_TRUE(shown);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
  }

  struct Case {
    const char* css;   // the element of the body
    const char* face;  // the face its list stands for
    bool mono;
  };
  void expect_advances(const std::vector<Case>& cases) {
    json arg = json::array();
    for (const Case& c : cases) arg.push_back(json::array({c.css, c.face}));
    // Web faces may still swap in: measured until two readings agree.
    json got;
    ASSERT_TRUE(enter_body_frame());
    for (int i = 0; i < 20; ++i) {
      auto r = s().execute(kAdvances, json::array({arg}));
      if (!r.ok()) s().post("/frame/parent", json::object());
      ASSERT_TRUE(r.ok()) << r.error();
      if (r.value == got) break;
      got = r.value;
      std::this_thread::sleep_for(300ms);
    }
    s().post("/frame/parent", json::object());
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const Case& c = cases[k];
      const json& g = got[k];
      SCOPED_TRACE(std::string(c.css) + ": " + g.dump());
      ASSERT_FALSE(g.contains("missing"));
      for (const char* t : {"0", " ", "i"}) EXPECT_NEAR(g["own"][t].get<double>(), g["face"][t].get<double>(), 0.05) << '"' << t << '"';
      // A digit pair is two digits wide, and a space is no wider than a digit.
      EXPECT_NEAR(g["own"]["30"].get<double>(), 2 * g["own"]["0"].get<double>(), 0.1);
      EXPECT_LE(g["own"][" "].get<double>(), g["own"]["0"].get<double>() + 0.05);
      if (c.mono) {
        EXPECT_NEAR(g["own"]["i"].get<double>(), g["own"]["0"].get<double>(), 0.05);
        EXPECT_NEAR(g["own"][" "].get<double>(), g["own"]["0"].get<double>(), 0.05);
      }
    }
  }
};

TEST_F(BodyFonts, APlainTextBodyIsLaidOutInTheMonospacedFaceWithItsOwnSpacing) {
  read_first_with_body("", "pre.plain-text");
  expect_advances({{"pre.plain-text", "\"Morvane Consolas\"", true}});
}

// A text message as the core shows it: its display document, made by the core from the text,
// with the plain-text block the core writes.
TEST_F(BodyFonts, TheCoresDocumentOfATextMessageIsLaidOutInTheMonospacedFace) {
  static const sanitize::FontMap fonts = sanitize::FontMap::load(std::nullopt);
  read_first_with_body(sanitize::plain_text_to_html({fonts, sanitize::FontPlatform::linux}, "Item      Qty\niiii      30\n"),
                       ".morvane-plain");
  expect_advances({{".morvane-plain", "\"Morvane Consolas\"", true}});
}

// Mail names faces this machine lacks; fontconfig answers for each with another face, or the
// list falls to the next face it names.
TEST_F(BodyFonts, TheFontListsOfAnHtmlBodyKeepTheSpacingOfTheirKindWhereTheirFacesAreMissing) {
  const std::string html =
      "<p id=segoe style='font-family:\"Segoe UI\",sans-serif;font-size:9pt'>Sent from Outlook 30</p>"
      "<div id=apple style=\"font-family: -apple-system, Helvetica Neue\">Sent from my iPhone 30</div>"
      "<p id=menlo style=\"font-family:Menlo, monospace\">net 30.</p>"
      "<p id=sfmono style=\"font-family:'SF Mono'\">net 30.</p>"
      "<p id=georgia style=\"font-family:Georgia, serif\">net 30.</p>"
      "<pre id=pre>-- \nnet 30.</pre>";
  read_first_with_body(html, "#pre");
  expect_advances({{"#segoe", "\"Noto Sans\"", false},
                   {"#apple", "\"Noto Sans\"", false},
                   {"#menlo", "\"Morvane Consolas\"", true},
                   {"#sfmono", "\"Morvane Consolas\"", true},
                   {"#georgia", "\"Morvane Times New Roman\"", false},
                   {"#pre", "\"Morvane Consolas\"", true}});
}

// The main page's stacks as the page sees them, and the width of a line of its text in the
// page's own font against the same line in each face of `faces`, each face loaded first.
constexpr const char* kInterfaceFonts = R"(
  const faces = arguments[0];
  const size = getComputedStyle(document.body).fontSize;
  document.fonts.ready
    .then(() => Promise.all(faces.map((f) => document.fonts.load(size + ' ' + f))))
    .then(() => {
      const style = getComputedStyle(document.documentElement);
      const width = (face) => {
        const s = document.createElement('span');
        s.textContent = 'Inbox 0123 Wiki iiii WWW';
        s.style.whiteSpace = 'pre';
        if (face) s.style.fontFamily = face;
        document.body.appendChild(s);
        const w = s.getBoundingClientRect().width;
        s.remove();
        return w;
      };
      const stacks = Object.fromEntries(['--font-ui', '--font-mail'].map((p) => [p, style.getPropertyValue(p).trim()]));
      done({stacks, own: width(null), faces: faces.map(width)});
    }, (e) => done({error: String(e)}));)";

class InterfaceFonts : public Desktop {
 protected:
  nlohmann::json measure(const std::vector<std::string>& faces) {
    auto r = s().execute_async(kInterfaceFonts, json::array({faces}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value;
  }
};

// Here fontconfig has none of the other platforms' system families: they are gone from the
// stacks, the text is in the front-end's own face, and Calibri stays (Carlito is bound to it).
TEST_F(InterfaceFonts, FamiliesFontconfigLacksAreLeftOutAndTheTextKeepsItsFace) {
  const json got = measure({"\"Morvane Segoe UI\""});
  SCOPED_TRACE(got.dump());
  const std::string ui = got["stacks"]["--font-ui"];
  for (const char* gone : {"\"Segoe UI\"", "-apple-system", "BlinkMacSystemFont", "\"Segoe UI Emoji\"", "\"Apple Color Emoji\""})
    EXPECT_EQ(ui.find(gone), std::string::npos) << gone;
  EXPECT_EQ(ui.rfind("\"Morvane Segoe UI\"", 0), 0u);
  EXPECT_NE(ui.find("\"Morvane Emoji\""), std::string::npos);
  EXPECT_EQ(got["stacks"]["--font-mail"].get<std::string>().rfind("Calibri, ", 0), 0u);
  EXPECT_NEAR(got["own"].get<double>(), got["faces"][0].get<double>(), 0.05);
}

// A machine with a font of the family "Segoe UI" (DejaVu Serif, renamed when fontconfig reads
// it): the family stays first in the stack and the text is in it.
class InterfaceFontsWithSegoe : public InterfaceFonts {
 protected:
  std::vector<std::string> extra_env() override {
    const auto dir = fonts_.path();
    std::filesystem::create_directories(dir / "fonts");
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", dir / "fonts" / "segoe.ttf");
    std::ofstream(dir / "fonts.conf")
        << "<?xml version=\"1.0\"?><fontconfig><cachedir>" << (dir / "cache").string() << "</cachedir>"
        << "<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include><dir>" << (dir / "fonts").string()
        << "</dir><match target=\"scan\"><test name=\"file\"><string>" << (dir / "fonts" / "segoe.ttf").string()
        << "</string></test><edit name=\"family\" mode=\"assign_replace\"><string>Segoe UI</string></edit>"
        << "</match></fontconfig>";
    return {"FONTCONFIG_FILE=" + (dir / "fonts.conf").string()};
  }
  testing::TempDir fonts_{"morvane-fontconfig"};
};

TEST_F(InterfaceFontsWithSegoe, AFamilyFontconfigHasStaysWhereTheStackPutsIt) {
  const json got = measure({"\"Segoe UI\"", "\"Morvane Segoe UI\""});
  SCOPED_TRACE(got.dump());
  EXPECT_EQ(got["stacks"]["--font-ui"].get<std::string>().rfind("\"Segoe UI\", ", 0), 0u);
  EXPECT_NEAR(got["own"].get<double>(), got["faces"][0].get<double>(), 0.05);
  EXPECT_GT(std::abs(got["own"].get<double>() - got["faces"][1].get<double>()), 1.0);
}

}  // namespace
}  // namespace morvane::e2e
