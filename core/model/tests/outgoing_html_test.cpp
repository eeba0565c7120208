/*
 * Checks the last changes made to a draft's HTML before it is sent. Marked quote blocks can be cut
 * out, and local image addresses that belong to the draft's inline attachments become cid
 * references. A separate function reports which inline attachments the HTML refers to, by either
 * kind of address.
 */
#include "morvane/model/outgoing_html.hpp"

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

// Passing no content id makes an inline attachment that no cid reference can name.
DraftAttachment inline_att(std::int64_t id, std::optional<std::string> cid) {
  DraftAttachment a;
  a.id = id;
  a.name = "img.png";
  a.mime = "image/png";
  a.inline_ = true;
  a.content_id = std::move(cid);
  return a;
}

TEST(OutgoingHtml, QuoteCut) {
  struct Case {
    const char* html;
    const char* want;
  };
  // Nested div tags are counted, so the cut ends at the closing tag that matches the marked one;
  // <divider> does not count. A block that never closes takes the rest of the text with it. The
  // marker is found in any letter case and as plain text, so one inside an attribute value or a
  // comment starts a cut too.
  const Case cases[] = {
      {"<p>hi</p><div data-morvane-quote><div><div>x</div></div>q</div><p>after</p>",
       "<p>hi</p><p>after</p>"},
      {"a<div data-morvane-quote=\"1\">q1</div>b<div data-morvane-quote>q2</div>c", "abc"},
      {"a<div data-morvane-quote><div>never closed", "a"},
      {"a<div data-morvane-quote>text</div", "a"},
      {"a<DIV DATA-MORVANE-QUOTE>x</DIV>b", "ab"},
      {"a<span title='<div data-morvane-quote'>x</span></div>b", "a<span title='b"},
      {"a<!-- <div data-morvane-quote --></div>b", "a<!-- b"},
      {"<div data-morvane-quote><divider>x</div></div>z", "z"},
      {"no marker here <div>x</div>", "no marker here <div>x</div>"},
      {"<div", "<div"},
  };
  for (const auto& c : cases) EXPECT_EQ(outgoing_html(c.html, 1, 42, {}, true), c.want) << c.html;
  const char* marked = "a<div data-morvane-quote>q</div>b";
  // With the last argument false the marked block stays.
  EXPECT_EQ(outgoing_html(marked, 1, 42, {}, false), marked);
}

TEST(OutgoingHtml, InlineReferencesRewritten) {
  std::vector<DraftAttachment> atts = {inline_att(7, "<img7@x>"), inline_att(8, std::nullopt)};
  DraftAttachment plain = inline_att(9, "f9");
  plain.inline_ = false;
  atts.push_back(plain);
  struct Case {
    const char* html;
    const char* want;
  };
  // In /blob/1/-42/7 the 1 matches the second argument, -42 is the third negated, and 7 is the
  // attachment's id. All three must match in full, so 70 is not taken for 7. The address must
  // stand in quotes, and the attachment must be inline and have a content id; otherwise the text
  // stays as it is.
  const Case cases[] = {
      {R"(<img src="morvane://localhost/blob/1/-42/7">)", R"(<img src="cid:img7@x">)"},
      {R"(<img src='http://morvane.localhost/blob/1/-42/7'>)", R"(<img src='cid:img7@x'>)"},
      {R"(<img src="morvane://localhost/blob/1/-42/7"><img src="morvane://localhost/blob/1/-42/7">)",
       R"(<img src="cid:img7@x"><img src="cid:img7@x">)"},
      {"<img src=morvane://localhost/blob/1/-42/7>", "<img src=morvane://localhost/blob/1/-42/7>"},
      {R"(<img src="morvane://localhost/blob/1/-43/7">)", R"(<img src="morvane://localhost/blob/1/-43/7">)"},
      {R"(<img src="morvane://localhost/blob/2/-42/7">)", R"(<img src="morvane://localhost/blob/2/-42/7">)"},
      {R"(<img src="morvane://localhost/blob/1/42/7">)", R"(<img src="morvane://localhost/blob/1/42/7">)"},
      {R"(<img src="morvane://localhost/blob/1/-42/70">)", R"(<img src="morvane://localhost/blob/1/-42/70">)"},
      {R"(<img src="morvane://localhost/blob/1/-42/8">)", R"(<img src="morvane://localhost/blob/1/-42/8">)"},
      {R"(<img src="morvane://localhost/blob/1/-42/9">)", R"(<img src="morvane://localhost/blob/1/-42/9">)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outgoing_html(c.html, 1, 42, atts, false), c.want) << c.html;
  // Cut first, then rewrite what remains.
  EXPECT_EQ(outgoing_html(R"(<img src="morvane://localhost/blob/1/-42/7"><div data-morvane-quote>)"
                          R"(<img src="morvane://localhost/blob/1/-42/7"></div>)",
                          1, 42, atts, true),
            R"(<img src="cid:img7@x">)");
  // Angle brackets are stripped from both ends, however many there are, while one in the middle
  // stays.
  EXPECT_EQ(content_reference("<<a<b>>"), "cid:a<b");
}

TEST(OutgoingHtml, ReferencedInlineAttachments) {
  // The ids img1 and img10 share a beginning, so a search for the shorter one must not hit the
  // longer.
  std::vector<DraftAttachment> atts = {inline_att(1, "img1"), inline_att(10, "img10"),
                                       inline_att(3, std::nullopt), inline_att(4, "<logo>")};
  DraftAttachment plain = inline_att(5, "doc");
  plain.inline_ = false;
  atts.push_back(plain);
  struct Case {
    const char* html;
    std::vector<std::int64_t> want;
  };
  // A cid name must end where the reference ends, at a quote, a > or the end of the text, so
  // img1.png does not count as img1. Unlike a cid, a local address counts only in quotes; it is
  // how attachment 3, which has no content id, is found. The result does not follow the order in
  // the HTML: logo comes first there, yet 1 precedes 4. Attachment 5 is not inline and is not
  // reported.
  const Case cases[] = {
      {"<p>nothing</p>", {}},
      {R"(<img src="cid:img10">)", {10}},
      {R"(<img src="cid:img1">)", {1}},
      {"<img src=cid:img1>", {1}},
      {"cid:img1", {1}},
      {R"(<img src='cid:img1.png'>)", {}},
      {R"(<img src="morvane://localhost/blob/1/-42/3">)", {3}},
      {R"(<img src='http://morvane.localhost/blob/1/-42/3'>)", {3}},
      {"<img src=morvane://localhost/blob/1/-42/3>", {}},
      {R"(<img src="morvane://localhost/blob/1/-41/3">)", {}},
      {R"(<img src="cid:logo"><img src="cid:img1">)", {1, 4}},
      {R"(<a href="cid:doc">)", {}},
      {R"(<img src="morvane://localhost/blob/1/-42/5">)", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(referenced_inline_attachments(c.html, 1, 42, atts), c.want) << c.html;
}

}  // namespace
}  // namespace morvane::model
