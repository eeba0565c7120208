/*
 * Generates synthetic HTML mail bodies that come out the same for the same seed and size. Each
 * generator seeds its own Rng and passes it by reference, with the growing output string, to
 * helpers that append fragments. The order of draws is therefore part of the result: adding,
 * removing or moving one changes everything generated after it. Most generators take a target
 * size, which they treat as a threshold to reach and not as a limit. standard() puts together a
 * fixed set of documents from three of them, and as_latin1() converts finished text to a
 * single-byte encoding.
 */
#include "corpus.hpp"

#include <array>
#include <string_view>

namespace morvane::bench::corpus {
namespace {

// splitmix64: defined bit for bit, unlike the standard distributions.
class Rng {
 public:
  // Any seed will do, zero included, because next() advances the state before mixing it.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The state is a plain counter with an odd step, so it passes through all 2^64 values before
  // repeating; the shifts and multiplications only scramble the copy that is returned. Unsigned
  // overflow wraps by definition, which keeps the sequence the same everywhere.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, and n must not be zero. A draw of 123 with n = 48 gives 27. The slight bias
  // of the modulo is irrelevant at these small ranges.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // True for that many of the hundred possible values: 0 is never true and 100 always is. It uses
  // up one draw whatever the answer.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <typename T, std::size_t N>
  const T& pick(const std::array<T, N>& a) {
    // Returns a reference into the array, so the array must outlive its use; the tables below are
    // constants with static storage.
    return a[below(N)];
  }

 private:
  std::uint64_t state_;
};

// The words contain no markup characters, so they can go into HTML unescaped. The accented ones
// use only letters up to U+00FF, which as_latin1 can turn into single bytes. Keep the array size
// in step with the list: a missing entry would silently become an empty word.
constexpr std::array<std::string_view, 48> kWords = {
    "the",      "quarterly", "update",  "team",     "meeting",   "schedule", "project",  "release",
    "customer", "invoice",   "account", "payment",  "offer",     "summer",   "winter",   "garden",
    "travel",   "flights",   "hotel",   "booking",  "review",    "report",   "budget",   "numbers",
    "café",     "naïve",     "Straße",  "résumé",   "données",   "und",      "avec",     "para",
    "a",        "of",        "to",      "and",      "in",        "for",      "with",     "on",
    "please",   "attached",  "thanks",  "regards",  "tomorrow",  "Friday",   "agenda",   "draft"};

constexpr std::array<std::string_view, 8> kColours = {"#333333", "#1a73e8", "#ffffff", "#f4f4f4",
                                                      "#e8eaed", "#202124", "#d93025", "#188038"};
// Font names are in single quotes because these values are placed inside double-quoted style
// attributes.
constexpr std::array<std::string_view, 6> kFonts = {"Arial, Helvetica, sans-serif",
                                                    "'Segoe UI', Tahoma, sans-serif",
                                                    "Georgia, 'Times New Roman', serif",
                                                    "Verdana, Geneva, sans-serif",
                                                    "Calibri, Candara, Segoe, sans-serif",
                                                    "'Courier New', Courier, monospace"};

// Puts single spaces between words and none at either end; n = 0 appends nothing. Where a caller
// computes n from a draw, that draw comes before those for the words.
void words(Rng& rng, std::string& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += rng.pick(kWords);
  }
}

// Every digit is drawn independently, so leading zeros occur: a three-digit height can come out as
// 007.
void number(Rng& rng, std::string& out, std::size_t digits) {
  for (std::size_t i = 0; i < digits; ++i) out += static_cast<char>('0' + rng.below(10));
}

// Always takes 34 draws, 2 + 24 + 8 digits. The ampersands are written as entities because the
// result is placed inside an href attribute.
void tracked_url(Rng& rng, std::string& out) {
  out += "https://click.news";
  number(rng, out, 2);
  out += ".example.com/ls/click?upn=";
  number(rng, out, 24);
  out += "&amp;u=";
  number(rng, out, 8);
  out += "&amp;utm_source=newsletter&amp;utm_medium=email";
}

// Appends one complete table row, which is what the table left open by kNewsletterHead expects.
// The heading and paragraphs are always there; the picture, button and two-column block each
// depend on a draw, so row sizes vary widely.
void newsletter_row(Rng& rng, std::string& out) {
  // Drawn once and kept, so that the button further down uses the same font as its row.
  std::string_view font = rng.pick(kFonts);
  out += "<tr><td class=\"content\" style=\"padding:20px 30px;font-family:";
  out += font;
  out += ";font-size:16px;line-height:24px;color:";
  // White is among the colours, so about one row in eight has white text on its white background.
  out += rng.pick(kColours);
  out += ";background-color:#ffffff;\">";
  out += "<h2 style=\"margin:0 0 12px 0;font-size:22px;line-height:28px;font-weight:bold;color:#202124;\">";
  words(rng, out, 3 + rng.below(6));
  out += "</h2>";
  if (rng.chance(70)) {
    out += "<a href=\"";
    tracked_url(rng, out);
    out += "\" target=\"_blank\"><img src=\"https://cdn.example.com/images/";
    number(rng, out, 6);
    out += ".jpg\" width=\"540\" height=\"";
    number(rng, out, 3);
    out += "\" alt=\"";
    words(rng, out, 3);
    out += "\" border=\"0\" style=\"display:block;width:100%;max-width:540px;height:auto;border:0;outline:none;\"></a>";
  }
  // One to three paragraphs, each with 20 to 59 words before its link and 10 to 29 after it.
  int paragraphs = 1 + static_cast<int>(rng.below(3));
  for (int p = 0; p < paragraphs; ++p) {
    out += "<p style=\"margin:12px 0 0 0;\">";
    words(rng, out, 20 + rng.below(40));
    out += " <a href=\"";
    tracked_url(rng, out);
    out += "\" style=\"color:#1a73e8;text-decoration:underline;\">";
    words(rng, out, 2);
    out += "</a>. ";
    words(rng, out, 10 + rng.below(20));
    out += "</p>";
  }
  // The button is a table of its own, nested in the row's cell, so a row can be two tables deeper
  // than the page.
  if (rng.chance(40)) {
    out += "<table role=\"presentation\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" align=\"left\" "
           "style=\"margin:16px 0 0 0;\"><tr><td class=\"btn\" bgcolor=\"#1a73e8\" "
           "style=\"border-radius:4px;background:#1a73e8;mso-padding-alt:12px 24px;\"><a href=\"";
    tracked_url(rng, out);
    out += "\" style=\"display:inline-block;padding:12px 24px;font-family:";
    out += font;
    out += ";font-size:15px;color:#ffffff;text-decoration:none;font-weight:bold;\">";
    words(rng, out, 2);
    out += " &rarr;</a></td></tr></table>";
  }
  if (rng.chance(30)) {
    out += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\"><tr>";
    for (int c = 0; c < 2; ++c) {
      out += "<td width=\"50%\" valign=\"top\" style=\"padding:10px;font-size:14px;line-height:20px;\">"
             "<img src=\"https://cdn.example.com/thumbs/";
      number(rng, out, 5);
      out += ".png\" width=\"250\" alt=\"\" style=\"display:block;border:0;\"><p style=\"margin:8px 0;\">";
      words(rng, out, 12 + rng.below(12));
      out += "</p></td>";
    }
    out += "</tr></table>";
  }
  out += "</td></tr>\n";
}

// Ends inside two open tables, the full-width one and the 600-pixel wrapper; rows go straight
// after it and kNewsletterTail closes both. standard() cuts a newsletter at its first "<table", so
// that text must not appear any earlier, for instance in the style block or the hidden preview
// line.
constexpr std::string_view kNewsletterHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:v=\"urn:schemas-microsoft-com:vml\" "
    "xmlns:o=\"urn:schemas-microsoft-com:office:office\"><head>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"
    "<title>Your weekly update</title>\n"
    "<style type=\"text/css\">\n"
    "body, table, td, a { -webkit-text-size-adjust:100%; -ms-text-size-adjust:100%; }\n"
    "table, td { mso-table-lspace:0pt; mso-table-rspace:0pt; border-collapse:collapse !important; }\n"
    "img { -ms-interpolation-mode:bicubic; border:0; height:auto; line-height:100%; outline:none; }\n"
    "body { margin:0 !important; padding:0 !important; width:100% !important; font-family:Arial, sans-serif; }\n"
    "a[x-apple-data-detectors] { color:inherit !important; text-decoration:none !important; }\n"
    ".btn a:hover { background-color:#1558b0 !important; }\n"
    "@import url(\"https://fonts.example.com/css?family=Roboto:400,700\");\n"
    "@font-face { font-family:'Brand Sans'; src:url('https://fonts.example.com/brand.woff2') format('woff2'); }\n"
    "@media only screen and (max-width:600px) {\n"
    "  .wrapper { width:100% !important; max-width:100% !important; }\n"
    "  .content { padding:10px !important; font-size:18px !important; }\n"
    "  .hide-mobile { display:none !important; max-height:0; overflow:hidden; }\n"
    "}\n"
    "</style>\n"
    "<!--[if mso]><style type=\"text/css\">body, table, td { font-family: Arial, sans-serif !important; }</style>"
    "<![endif]-->\n"
    "</head>\n<body style=\"margin:0;padding:0;background-color:#f4f4f4;\" bgcolor=\"#f4f4f4\">\n"
    "<div style=\"display:none;font-size:1px;color:#f4f4f4;line-height:1px;max-height:0;max-width:0;opacity:0;"
    "overflow:hidden;\">This week: offers, news and more&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;</div>\n"
    "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
    "bgcolor=\"#f4f4f4\"><tr><td align=\"center\" valign=\"top\" style=\"padding:20px 0;\">\n"
    "<table role=\"presentation\" class=\"wrapper\" width=\"600\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" "
    "style=\"width:600px;max-width:600px;background-color:#ffffff;\">\n"
    "<tr><td align=\"center\" style=\"padding:24px;background-color:#202124;\"><img "
    "src=\"https://cdn.example.com/brand/logo.png\" width=\"160\" height=\"40\" alt=\"Brand\" "
    "style=\"display:block;border:0;\"></td></tr>\n";

// Supplies the last row and then closes the tables in the reverse of the order in which the head
// opened them. The one-pixel image sits after the tables but before "</body>", so standard() takes
// it along when it embeds a newsletter.
constexpr std::string_view kNewsletterTail =
    "<tr><td class=\"footer\" style=\"padding:24px 30px;font-family:Arial, sans-serif;font-size:12px;"
    "line-height:18px;color:#777777;text-align:center;\">You are receiving this because you signed up.<br>"
    "<a href=\"https://news.example.com/unsubscribe?id=12345&amp;t=abc\" style=\"color:#777777;\">Unsubscribe</a>"
    " &middot; <a href=\"https://news.example.com/prefs\" style=\"color:#777777;\">Preferences</a><br>"
    "Example Ltd, 1 High Street, Somewhere</td></tr>\n"
    "</table></td></tr></table>\n"
    "<img src=\"https://track.example.com/open.gif?id=98765\" width=\"1\" height=\"1\" alt=\"\" "
    "style=\"display:block;width:1px;height:1px;border:0;\">\n"
    "</body></html>\n";

// Leaves the WordSection1 div open for word_processor to close. Attributes are partly unquoted or
// in single quotes, unlike in the newsletter, which gives a parser other paths to take. The three
// escaped bytes are the UTF-8 form of U+F0B7, a private-use character used as the bullet; a hex
// escape runs on through any following hex digit, so the semicolon after them matters.
constexpr std::string_view kWordHead =
    "<html xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
    "xmlns:w=\"urn:schemas-microsoft-com:office:word\" "
    "xmlns:m=\"http://schemas.microsoft.com/office/2004/12/omml\" xmlns=\"http://www.w3.org/TR/REC-html40\">"
    "<head>\n<meta http-equiv=Content-Type content=\"text/html; charset=utf-8\">\n"
    "<meta name=Generator content=\"Microsoft Word 15 (filtered medium)\">\n"
    "<!--[if !mso]><style>v\\:* {behavior:url(#default#VML);}\no\\:* {behavior:url(#default#VML);}\n"
    "w\\:* {behavior:url(#default#VML);}\n.shape {behavior:url(#default#VML);}\n</style><![endif]-->"
    "<style><!--\n/* Font Definitions */\n"
    "@font-face\n\t{font-family:\"Cambria Math\";\n\tpanose-1:2 4 5 3 5 4 6 3 2 4;}\n"
    "@font-face\n\t{font-family:Calibri;\n\tpanose-1:2 15 5 2 2 2 4 3 2 4;}\n"
    "@font-face\n\t{font-family:Wingdings;\n\tpanose-1:5 0 0 0 0 0 0 0 0 0;}\n"
    "/* Style Definitions */\n"
    "p.MsoNormal, li.MsoNormal, div.MsoNormal\n\t{margin:0cm;\n\tfont-size:11.0pt;\n"
    "\tfont-family:\"Calibri\",sans-serif;\n\tmso-fareast-language:EN-US;}\n"
    "a:link, span.MsoHyperlink\n\t{mso-style-priority:99;\n\tcolor:#0563C1;\n\ttext-decoration:underline;}\n"
    "p.MsoListParagraph, li.MsoListParagraph, div.MsoListParagraph\n\t{mso-style-priority:34;\n"
    "\tmargin-top:0cm;\n\tmargin-right:0cm;\n\tmargin-bottom:0cm;\n\tmargin-left:36.0pt;\n"
    "\tfont-size:11.0pt;\n\tfont-family:\"Calibri\",sans-serif;}\n"
    "span.EmailStyle19\n\t{mso-style-type:personal-reply;\n\tfont-family:\"Calibri\",sans-serif;\n"
    "\tcolor:windowtext;}\n"
    ".MsoChpDefault\n\t{mso-style-type:export-only;\n\tfont-size:10.0pt;\n\tmso-ligatures:none;}\n"
    "@page WordSection1\n\t{size:612.0pt 792.0pt;\n\tmargin:72.0pt 72.0pt 72.0pt 72.0pt;}\n"
    "div.WordSection1\n\t{page:WordSection1;}\n"
    "/* List Definitions */\n@list l0\n\t{mso-list-id:1873836340;\n\tmso-list-type:hybrid;}\n"
    "@list l0:level1\n\t{mso-level-number-format:bullet;\n\tmso-level-text:\xEF\x82\xB7;\n"
    "\tmso-level-tab-stop:none;\n\tmso-level-number-position:left;\n\ttext-indent:-18.0pt;\n"
    "\tfont-family:Symbol;}\n"
    "--></style><!--[if gte mso 9]><xml>\n<o:shapedefaults v:ext=\"edit\" spidmax=\"1026\" />\n"
    "</xml><![endif]--><!--[if gte mso 9]><xml>\n<o:shapelayout v:ext=\"edit\">\n"
    "<o:idmap v:ext=\"edit\" data=\"1\" />\n</o:shapelayout></xml><![endif]-->\n"
    "</head>\n<body lang=EN-GB link=\"#0563C1\" vlink=\"#954F72\" style='word-wrap:break-word'>\n"
    "<div class=WordSection1>\n";

// Appends one of six equally likely blocks: styled text, an empty paragraph, a list, a table, a
// link, or text with a picture. Each closes what it opens, so the blocks can follow one another in
// any order.
void word_paragraph(Rng& rng, std::string& out) {
  switch (rng.below(6)) {
    case 0:
      out += "<p class=MsoNormal><span style='font-size:10.0pt;font-family:\"Arial\",sans-serif;color:#1F497D'>";
      words(rng, out, 15 + rng.below(30));
      out += "<o:p></o:p></span></p>\n";
      break;
    case 1:
      out += "<p class=MsoNormal><o:p>&nbsp;</o:p></p>\n";
      break;
    case 2:
      out += "<ul style='margin-top:0cm' type=disc>\n";
      // The count of 2 to 5 items is drawn once in the loop's initialiser. Drawing it in the
      // condition would give a new limit on every pass and use up extra draws.
      for (std::size_t i = 0, n = 2 + rng.below(4); i < n; ++i) {
        out += "<li class=MsoListParagraph style='margin-left:0cm;mso-list:l0 level1 lfo1'>";
        words(rng, out, 5 + rng.below(12));
        out += "<o:p></o:p></li>\n";
      }
      out += "</ul>\n";
      break;
    case 3: {
      out += "<table class=MsoTableGrid border=1 cellspacing=0 cellpadding=0 "
             "style='border-collapse:collapse;border:none;mso-border-alt:solid windowtext .5pt'>\n";
      for (std::size_t r = 0, rows = 2 + rng.below(4); r < rows; ++r) {
        out += "<tr>";
        for (int c = 0; c < 3; ++c) {
          out += "<td width=200 valign=top style='width:150.25pt;border:solid windowtext 1.0pt;"
                 "padding:0cm 5.4pt 0cm 5.4pt'><p class=MsoNormal>";
          // The first row is set in bold, as a heading row.
          if (r == 0) out += "<b>";
          words(rng, out, 1 + rng.below(4));
          if (r == 0) out += "</b>";
          out += "<o:p></o:p></p></td>";
        }
        out += "</tr>\n";
      }
      out += "</table>\n";
      break;
    }
    case 4:
      out += "<p class=MsoNormal>";
      words(rng, out, 8 + rng.below(10));
      // In the Wingdings font the letter J shows as a smiling face.
      out += " <span style='font-family:Wingdings'>J</span> <a href=\"https://intranet.example.com/docs/";
      number(rng, out, 6);
      out += "\">";
      words(rng, out, 3);
      out += "</a><o:p></o:p></p>\n";
      break;
    // Reached only for 5, since the draw is from 0 to 5.
    default:
      out += "<p class=MsoNormal><span lang=DE style='mso-ansi-language:DE'>";
      words(rng, out, 20 + rng.below(30));
      out += "</span><span style='mso-fareast-language:EN-GB'><img width=120 height=40 "
             "style='width:1.25in;height:.4166in' id=\"Picture_";
      number(rng, out, 1);
      // The picture is named by a cid: reference, and a single digit allows just ten names, so a
      // long document refers to the same one repeatedly.
      out += "\" src=\"cid:image00";
      number(rng, out, 1);
      out += ".png@01D9ABCD.12345670\" alt=\"logo\"></span><o:p></o:p></p>\n";
      break;
  }
}

// Imitates the header block above a quoted mail. It closes its own div, so the paragraphs that
// follow stay at the same level, whereas thread() nests each older message deeper.
void word_reply_header(Rng& rng, std::string& out) {
  out += "<div style='border:none;border-top:solid #E1E1E1 1.0pt;padding:3.0pt 0cm 0cm 0cm'>"
         "<p class=MsoNormal><b><span lang=EN-US>From:</span></b><span lang=EN-US> ";
  words(rng, out, 2);
  out += " &lt;someone@example.com&gt; <br><b>Sent:</b> ";
  // Any word may land where a weekday would be, so the line can read "garden 12 March 2024".
  out += rng.pick(kWords);
  out += " 12 March 2024 09:41<br><b>To:</b> Team &lt;team@example.com&gt;<br><b>Subject:</b> RE: ";
  words(rng, out, 4);
  out += "<o:p></o:p></span></p></div>\n<p class=MsoNormal><o:p>&nbsp;</o:p></p>\n";
}

// For text content only: quotation marks are left alone, so the result does not suit an attribute
// value. Working byte by byte is correct for UTF-8, because the bytes of a multi-byte character
// never equal one of these three. "3 < 4" becomes "3 &lt; 4".
std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}


// Appends one message with balanced tags: paragraphs until the target is reached, then a
// signature. It overshoots by up to one paragraph plus the signature, and a target of zero leaves
// the signature alone.
void thread_message(Rng& rng, std::string& out, std::size_t target_bytes) {
  // The string already holds the earlier messages, so only the growth since this point counts
  // towards the target.
  std::size_t start = out.size();
  out += "<div dir=\"ltr\">";
  while (out.size() - start < target_bytes) {
    out += "<p style=\"margin:0 0 8px 0\">";
    words(rng, out, 20 + rng.below(40));
    if (rng.chance(20)) {
      out += " <a href=\"https://docs.example.com/d/";
      number(rng, out, 10);
      out += "\">";
      words(rng, out, 2);
      out += "</a>";
    }
    out += "</p>\n";
    // About one paragraph in twelve is followed by an inline picture.
    if (rng.chance(8)) {
      out += "<div><img src=\"cid:ii_";
      number(rng, out, 12);
      out += "\" alt=\"image.png\" width=\"";
      number(rng, out, 3);
      out += "\" height=\"";
      number(rng, out, 3);
      out += "\"><br></div>\n";
    }
  }
  out += "<div class=\"signature\"><table cellpadding=\"0\" cellspacing=\"0\" border=\"0\"><tr><td>"
         "<img src=\"cid:logo.png@01DA";
  number(rng, out, 4);
  out += ".BC12DE30\" width=\"120\" height=\"32\" alt=\"logo\"></td><td style=\"padding-left:8px;"
         "font-family:Arial,sans-serif;font-size:12px;color:#555555\">";
  words(rng, out, 2);
  out += "<br><a href=\"mailto:someone@example.com\">someone@example.com</a></td></tr></table></div></div>\n";
}

}  // namespace

// Adds rows until head, rows and tail together reach the target, so the result is at least that
// long and exceeds it by less than one row. A target smaller than head and tail gives a page
// without rows.
std::string newsletter(std::uint64_t seed, std::size_t target_bytes) {
  Rng rng(seed);
  std::string out(kNewsletterHead);
  while (out.size() + kNewsletterTail.size() < target_bytes) newsletter_row(rng, out);
  out += kNewsletterTail;
  return out;
}

// Same size rule as newsletter(), counted in blocks, with a reply header now and then.
std::string word_processor(std::uint64_t seed, std::size_t target_bytes) {
  Rng rng(seed);
  std::string out(kWordHead);
  constexpr std::string_view tail = "</div>\n</body>\n</html>\n";
  int since_header = 0;
  while (out.size() + tail.size() < target_bytes) {
    // The counter goes up first, so the earliest reply header comes before the thirteenth block.
    // The order of the two tests matters: up to then no chance is drawn, and swapping them would
    // change every document.
    if (++since_header > 12 && rng.chance(15)) {
      word_reply_header(rng, out);
      since_header = 0;
    }
    word_paragraph(rng, out);
  }
  out += tail;
  return out;
}

// Builds the simple HTML that a typed mail becomes: lines ending in <br>, at most one quoted
// reply, and a signature.
std::string plain_text(std::uint64_t seed, std::size_t target_bytes) {
  Rng rng(seed);
  std::string out = "<div dir=\"ltr\">";
  constexpr std::string_view tail = "</div>\n";
  bool quoting = false;
  // The allowance of 40 covers the 38-byte signature added after the loop. The closing tags of a
  // quote are not counted and come on top.
  while (out.size() + tail.size() + 40 < target_bytes) {
    // Once set, the flag stays set, so there is no second quote and no further draw here; all
    // later lines belong to the quoted text.
    if (!quoting && rng.chance(4)) {
      out += "<br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Mon, 4 Mar 2024 at 10:12, "
             "Someone &lt;someone@example.com&gt; wrote:<br></div><blockquote class=\"gmail_quote\" "
             "style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid rgb(204,204,204);padding-left:1ex\">";
      quoting = true;
    }
    // The line is put together as raw text and escaped as a whole, while the markup around it goes
    // straight to the output.
    std::string line;
    words(rng, line, 6 + rng.below(10));
    // These additions contain <, > and &, so that the escaping has something to do.
    if (rng.chance(8)) line += " <see https://www.example.org/page?id=42&ref=mail>";
    if (rng.chance(5)) line += " 3 < 4 & 5 > 2";
    out += escape_text(line);
    out += "<br>\n";
    if (rng.chance(10)) out += "<br>\n";
  }
  // The quote is closed before the signature, which therefore belongs to the reply and not to the
  // quoted text.
  if (quoting) out += "</blockquote></div>";
  out += "-- <br>\nA. Person<br>\nExample Ltd<br>\n";
  out += tail;
  return out;
}

// Every message after the first opens a blockquote that stays open, so each lies one level deeper
// than the one before. This gives the deepest nesting of all the generators.
std::string thread(std::uint64_t seed, std::size_t target_bytes) {
  Rng rng(seed);
  constexpr std::size_t kMessages = 40;
  std::string out = "<html><head><meta charset=\"utf-8\"></head><body>";
  std::size_t depth = 0;
  // Size ends the loop. Each message adds at least a fortieth of the target, so there are never
  // more than forty, and usually fewer because messages overshoot. The closing tags are not
  // counted.
  while (out.size() < target_bytes) {
    if (depth > 0) {
      out += "<div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">On Tue, 5 Mar 2024 at 1";
      // One digit after the 1 gives hours 10 to 19, and one after the 2 gives minutes 20 to 29, so
      // the time is always a valid one.
      number(rng, out, 1);
      out += ":2";
      number(rng, out, 1);
      out += ", Someone &lt;someone@example.com&gt; wrote:<br></div><blockquote class=\"gmail_quote\" "
             "style=\"margin:0px 0px 0px 0.8ex;border-left:1px solid rgb(204,204,204);padding-left:1ex\">\n";
    }
    thread_message(rng, out, target_bytes / kMessages);
    ++depth;
  }
  // Starts at 1 because the first message opened no quote: 30 messages need 29 closings. With no
  // messages at all, nothing is closed.
  for (std::size_t i = 1; i < depth; ++i) out += "</blockquote></div>\n";
  out += "</body></html>\n";
  return out;
}

// Sized by the number of pictures and not by bytes. Each picture comes with a caption and a
// paragraph of 20 to 49 words.
std::string inline_images(std::uint64_t seed, std::size_t images) {
  Rng rng(seed);
  std::string out = "<html><head><style>p{font-family:Calibri,sans-serif;margin:0 0 6px 0}"
                    ".cap{color:#555;font-size:11px}</style></head><body><div class=\"WordSection1\">";
  for (std::size_t i = 0; i < images; ++i) {
    out += "<p class=\"cap\">";
    words(rng, out, 4 + rng.below(8));
    out += "</p><p><img width=\"";
    number(rng, out, 3);
    out += "\" height=\"";
    number(rng, out, 3);
    out += "\" style=\"width:4.5in;height:3in\" id=\"Picture_";
    out += std::to_string(i);
    out += "\" src=\"cid:image";
    // Built from the index, so every picture in a document has its own cid: name, unlike the drawn
    // digits in word_paragraph.
    out += std::to_string(1000 + i);
    out += ".jpg@01DA";
    number(rng, out, 4);
    out += ".5E6F7A80\" alt=\"";
    words(rng, out, 2);
    out += "\"></p><p style=\"font-family:Arial,sans-serif\">";
    words(rng, out, 20 + rng.below(30));
    out += "</p>\n";
  }
  out += "</div></body></html>\n";
  return out;
}

// Expects valid UTF-8 and shortens the two-byte characters to one byte each. Longer sequences have
// no Latin-1 form and are copied byte for byte, as happens to the bullet in kWordHead.
std::string as_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    // Lead bytes C2 and C3 cover exactly U+0080 to U+00FF. The length test lets a lead byte at the
    // very end be copied instead of reading past it.
    if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
      auto c = static_cast<unsigned char>(utf8[i + 1]);
      // For é, C3 A9: the low bits of C3 give 3, shifted to C0, and A9 gives 29, which together
      // make E9.
      out += static_cast<char>(((b & 0x1F) << 6) | (c & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

// Seeds and sizes are fixed, so every call builds the same documents and results from different
// runs can be compared. The seed ranges do not overlap.
std::vector<Kind> standard() {
  std::vector<Kind> kinds;
  Kind n{"newsletter", {}, 10};
  // Targets rise in even steps from 30,000 to 90,000 bytes, so the set covers a range of lengths.
  for (std::uint64_t i = 0; i < 16; ++i) n.docs.push_back(newsletter(100 + i, 30000 + 4000 * i));
  Kind w{"word-processor", {}, 10};
  // From 20,000 to 110,000 bytes.
  for (std::uint64_t i = 0; i < 16; ++i) w.docs.push_back(word_processor(200 + i, 20000 + 6000 * i));
  Kind p{"plain-text", {}, 20};
  // Twice as many documents but short ones, from 2,000 to 20,600 bytes.
  for (std::uint64_t i = 0; i < 32; ++i) p.docs.push_back(plain_text(300 + i, 2000 + 600 * i));
  // A long reply thread from a word processor with a newsletter forwarded inside it.
  Kind big{"2MB-message", {}, 8};
  std::string doc = word_processor(400, 1200000);
  // The newsletter gets what the first part left of the two million bytes. The subtraction is
  // unsigned, so the first part's target has to stay well below that total.
  std::string inner = newsletter(401, 2000000 - doc.size());
  std::size_t from = inner.find("<table");
  // Takes the newsletter from its outer table up to "</body>", a balanced piece without its head
  // or style sheet. It goes in before the last "</div>", the one closing WordSection1, so it lies
  // inside the outer mail's body.
  doc.insert(doc.rfind("</div>"), inner.substr(from, inner.rfind("</body>") - from));
  big.docs.push_back(std::move(doc));
  kinds.push_back(std::move(n));
  kinds.push_back(std::move(w));
  kinds.push_back(std::move(p));
  kinds.push_back(std::move(big));
  return kinds;
}

}  // namespace morvane::bench::corpus
