/*
 * Checks how a message is turned into its view and how its attachments become files on disk. The
 * first test compares the HTML of the styles with full golden texts; the next group goes through
 * message_get, which adds escaping, meeting details and the remote content rules. The last group
 * looks up an attachment, writes a placeholder for it below a private root folder and moves that
 * file elsewhere. The fixtures hand out references into the state, so a test can prepare a message
 * in place before asking for its view.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "morvane/demo/mock_state.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::demo {
namespace {

namespace fs = std::filesystem;

TEST(MessageView, SevenStylesAsGoldenTexts) {
  // The body is passed in already escaped, and render_html inserts it unchanged. Escaping is up to
  // the caller, as the message_get test below shows.
  const std::string b = "x &lt;b&gt; &amp; y";
  const std::string s = "Ann";
  struct Case {
    std::uint8_t style;
    // Of these cases, style 3 is the one shown both ways: blocked, its banner is an empty box
    // without a src; allowed, it has the remote address.
    bool remote;
    std::string html;
  };
  const Case cases[] = {
      {0, false,
       "<div class=WordSection1><p class=MsoNormal style='font-family:\"Calibri\",sans-serif;font-size:11.0pt'>"
       "Hi Lena,<o:p></o:p></p><p class=MsoNormal style='font-family:\"Calibri\",sans-serif'>" + b +
           "<o:p></o:p></p><p class=MsoNormal><b><span style='font-family:\"Cambria\",serif;color:#1F3864'>Ann"
           "</span></b><br><span style='font-family:\"Segoe UI\",sans-serif;font-size:9pt;color:gray'>Sent from "
           "Outlook</span></p></div>"},
      {1, false,
       "<div dir=\"ltr\">Hey,<div><br></div><div>" + b +
           "</div><div><br></div><div>Cheers,<br>Ann</div><div class=\"gmail_quote\"><blockquote "
           "class=\"gmail_quote\" style=\"margin:0 0 0 .8ex;border-left:1px #ccc solid;padding-left:1ex\">"
           "Earlier message text\xE2\x80\xA6</blockquote></div></div>"},
      {2, false,
       "<html><body style=\"font-family: -apple-system, Helvetica Neue\"><div>" + b +
           "</div><br><div>Sent from my iPhone</div></body></html>"},
      {3, false,
       "<table width=\"100%\" bgcolor=\"#f4f4f4\"><tr><td align=\"center\"><table width=\"600\" "
       "style=\"font-family:Arial,sans-serif\"><tr><td><img alt=\"banner\" width=\"600\" "
       "style=\"background:#eee;height:120px\"></td></tr><tr><td style=\"padding:24px\"><h1 "
       "style=\"font-family:'Times New Roman'\">This month at Orvix</h1><p>" + b +
           "</p><a href=\"https://news.orvix.example/read\" style=\"background:#0067b8;color:#fff;"
           "padding:10px 18px;text-decoration:none\">Read more</a></td></tr></table></td></tr></table>"},
      {3, true,
       "<table width=\"100%\" bgcolor=\"#f4f4f4\"><tr><td align=\"center\"><table width=\"600\" "
       "style=\"font-family:Arial,sans-serif\"><tr><td><img src=\"https://news.orvix.example/banner.jpg\" "
       "width=\"600\" alt=\"banner\"></td></tr><tr><td style=\"padding:24px\"><h1 "
       "style=\"font-family:'Times New Roman'\">This month at Orvix</h1><p>" + b +
           "</p><a href=\"https://news.orvix.example/read\" style=\"background:#0067b8;color:#fff;"
           "padding:10px 18px;text-decoration:none\">Read more</a></td></tr></table></td></tr></table>"},
      {4, false,
       "<div dir=\"rtl\" style=\"font-family:Tahoma\"><p>" + b +
           "</p><p>\xD9\x85\xD8\xB9 \xD8\xA7\xD9\x84\xD8\xAA\xD8\xAD\xD9\x8A\xD8\xA7\xD8\xAA\xD8\x8C Ann</p></div>"},
      {5, false,
       "<p style=\"font-family:'Courier New'\">" + b +
           "</p><p><img src=\"LOGO\" alt=\"logo\" width=\"64\"></p><pre>-- \nAnn\nThunderbird</pre>"},
      {6, false,
       "<p>" + b +
           "</p><p>\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF \xE4\xBD\xA0\xE5\xA5\xBD "
           "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 \xF0\x9F\x91\x8B\xF0\x9F\x8F\xBD "
           "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8 \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
           "\xF0\x9F\x91\xA7</p><p>Ann</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.style));
    // The last argument is the address of the logo picture, which style 5 puts into its img tag.
    // The comparison is exact, so a changed space in the markup fails it.
    EXPECT_EQ(render_html(c.style, b, s, c.remote, "LOGO"), c.html);
  }
  // A style number beyond the last one is rendered like style 6.
  EXPECT_EQ(render_html(9, b, s, false, ""), render_html(6, b, s, false, ""));
}

struct ViewFixture : ::testing::Test {
  MockState s = MockState::generate(0.02);
  MockAccount& work() { return s.accounts[0]; }
  // Returns a reference into the state, so changes to the result are seen by the next message_get.
  // Messages without a sender name are passed over because the name goes into the signature. If
  // nothing fits, the exception fails the test instead of letting it run on a wrong message.
  model::MessageSummary& first_with_style(std::uint8_t style) {
    for (auto& m : work().messages)
      if (work().extras.at(m.id).html_style == style && m.from.name) return m;
    throw std::runtime_error("no message of that style");
  }
};

TEST_F(ViewFixture, MessageGetEscapesTheBodyAndKeepsReadState) {
  auto& m = first_with_style(2);
  // The preview serves as the body text: it appears escaped in the HTML and as it stands in the
  // plain text.
  m.preview = "<b>bold</b> & more";
  bool read = m.read;
  auto before = s.folders_list(1);
  auto c = s.message_get(1, m.id);
  ASSERT_TRUE(c);
  EXPECT_NE(c->html->find("&lt;b&gt;bold&lt;/b&gt; &amp; more"), std::string::npos);
  EXPECT_EQ(c->text, "<b>bold</b> & more");
  // Fetching a message must not mark it as read, so the folder counts have to stay the same too.
  EXPECT_EQ(c->summary.read, read);
  EXPECT_EQ(s.folders_list(1), before);
  EXPECT_EQ(c->to.size(), 1u);
  EXPECT_TRUE(c->bcc.empty());
  EXPECT_EQ(s.message_get(1, 1).error(), model::AppError::not_found("message"));
  EXPECT_EQ(s.message_get(7, m.id).error(), model::AppError::not_found("account"));
}

TEST_F(ViewFixture, SenderWithoutNameShowsByAddress) {
  auto& m = first_with_style(1);
  // With an empty name the signature falls back to the address, which needs escaping just as much.
  m.from = model::Addr::make("", "a&b@x.example");
  auto c = s.message_get(1, m.id);
  EXPECT_NE(c->html->find("Cheers,<br>a&amp;b@x.example</div>"), std::string::npos);
}

TEST_F(ViewFixture, MeetingOnlyForACaseSensitiveMeetingSubject) {
  auto& m = work().messages[0];
  m.subject = "Meeting notes: storage migration";
  auto c = s.message_get(1, m.id);
  ASSERT_TRUE(c->meeting);
  // Times are in milliseconds: the meeting starts 48 hours after the message's date and lasts one
  // hour.
  EXPECT_EQ(c->meeting->start, m.date + 48 * 3600000LL);
  EXPECT_EQ(c->meeting->end, m.date + 49 * 3600000LL);
  EXPECT_EQ(c->meeting->location, "Teams");
  EXPECT_EQ(c->meeting->organizer, m.from);
  // The lower-case word does not count, so the same message has no meeting now.
  m.subject = "meeting notes";
  EXPECT_FALSE(s.message_get(1, m.id)->meeting);
}

TEST_F(ViewFixture, RemoteContentRules) {
  auto& m = first_with_style(3);
  // Mixed case on purpose: the entries below are written in other cases and still have to match.
  m.from.email = "News@Letters.Example";
  // Asks for the message again on each call, so a change of the rules shows at once.
  auto blocked = [&] { return s.message_get(1, m.id)->remote_content_blocked; };
  EXPECT_TRUE(blocked());
  ASSERT_TRUE(s.remote_content_allow(1, {"NEWS@LETTERS.EXAMPLE", true}));
  EXPECT_FALSE(blocked());
  EXPECT_NE(s.message_get(1, m.id)->html->find("banner.jpg"), std::string::npos);
  // Passing false takes the entry back, whatever case it was added in.
  ASSERT_TRUE(s.remote_content_allow(1, {"news@letters.example", false}));
  EXPECT_TRUE(blocked());
  // An entry that starts with @ stands for the whole domain.
  ASSERT_TRUE(s.remote_content_allow(1, {"@LETTERS.example", true}));
  EXPECT_FALSE(blocked());
  // Taken back so that the policies below are tested without an entry that would allow the sender
  // anyway.
  ASSERT_TRUE(s.remote_content_allow(1, {"@letters.example", false}));
  s.settings.remote_content = model::RemoteContentPolicy::AllowContacts;
  // Allowing contacts does not cover this sender, so the content stays blocked.
  EXPECT_TRUE(blocked());
  s.settings.remote_content = model::RemoteContentPolicy::AllowAll;
  EXPECT_FALSE(blocked());
  s.settings.remote_content = model::RemoteContentPolicy::Block;
  // The flag reports remote content that was really held back. A style 0 message has none, so it
  // is not set even under the strictest policy.
  EXPECT_FALSE(s.message_get(1, first_with_style(0).id)->remote_content_blocked);
  EXPECT_EQ(s.remote_content_allow(9, {"a@b", true}).error(), model::AppError::not_found("account"));
}

TEST_F(ViewFixture, LogoAddressOfStyleFive) {
  auto& m = first_with_style(5);
  auto c = s.message_get(1, m.id);
  // The address is built from the account, the message and the attachment id 100, under which the
  // placeholder tests fetch the logo. The closing quote in the pattern makes sure that the id ends
  // there.
  EXPECT_NE(c->html->find("<img src=\"morvane://localhost/blob/1/" + std::to_string(m.id) + "/100\""),
            std::string::npos);
}

struct PlaceholderFixture : ViewFixture {
  // Has to stay above root: members are initialised in the order of their declaration, and root is
  // built from this path.
  morvane::testing::TempDir tmp{"demo-test"};
  // Not created here, because the first placeholder has to create it with the right permissions.
  const fs::path root = tmp.path() / "mock";
  // Reads in binary, so the PNG bytes arrive unchanged. A file that cannot be opened gives an
  // empty string.
  std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Takes the two steps in sequence for account 1: looks up the attachment, then writes its file.
  // A failed lookup is passed on, and nothing is written.
  Result<std::string> path_of(std::int64_t msg, std::int64_t att) {
    auto info = s.find_attachment(1, msg, att);
    if (!info) return std::unexpected(info.error());
    return write_placeholder(root, 1, msg, *info);
  }
};

// ImageMagick's reading of a picture file: "{width} {height} {colours}", with anything it
// complains about appended.
std::string identify(const std::string& file) {
  std::string out;
  // The error output is merged into the result, so a warning about the picture breaks the
  // comparison with the expected text. If the command cannot be started, the result is empty and
  // fails it too.
  if (FILE* p = ::popen(("identify -regard-warnings -format '%w %h %k' '" + file + "' 2>&1").c_str(), "r")) {
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(PlaceholderFixture, PngAndTextPlaceholdersAreWrittenOnce) {
  auto& logo_msg = first_with_style(5);
  auto png = path_of(logo_msg.id, 100);
  ASSERT_TRUE(png) << png.error().message;
  // The path is built from the root, the account id, the message id and the file name, so equal
  // names in two messages do not collide.
  EXPECT_EQ(*png, (root / "1" / std::to_string(logo_msg.id) / "logo.png").string());
  std::string bytes = read(*png);
  // The eight bytes that open any PNG file.
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // ImageMagick reads it: a picture as large as the demo's HTML shows it, not a single dot
  // stretched (width, height, number of colours, and no decoding complaint on stderr).
  EXPECT_EQ(identify(*png), "64 64 3");
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The mask drops the file type bits. The root must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A text placeholder; a second call reuses the file and keeps an edit.
  auto& m = work().messages[0];
  // The size is only stated, not produced: the placeholder is one short line that mentions the
  // 1902 bytes.
  work().extras.at(m.id).attachments.push_back({1, "invite.ics", "text/calendar", 1902, false, std::nullopt});
  auto p = path_of(m.id, 1);
  ASSERT_TRUE(p);
  EXPECT_EQ(read(*p), "Morvane mock attachment invite.ics (1902 bytes on the server)\n");
  { std::ofstream(*p) << "edited"; }
  EXPECT_EQ(path_of(m.id, 1), p);
  EXPECT_EQ(read(*p), "edited");
  EXPECT_EQ(path_of(m.id, 2).error(), model::AppError::not_found("attachment"));
}

TEST_F(PlaceholderFixture, DraftAttachmentsAndExtremeIds) {
  model::Draft d;
  d.id = 77;
  // The slashes in the name have to be replaced, or the file would land outside the message's
  // folder: "../../evil" becomes ".._.._evil".
  d.attachments.push_back({5, "../../evil", "text/plain", 3, false, std::nullopt});
  work().drafts[77] = d;
  // A draft's attachments are found under its id and under the negated id, and either gets its own
  // folder.
  for (std::int64_t id : {-77, 77}) {
    auto p = path_of(id, 5);
    ASSERT_TRUE(p) << id;
    EXPECT_EQ(*p, (root / "1" / std::to_string(id) / ".._.._evil").string());
  }
  // The smallest 64-bit value has no positive counterpart, so negating it to look for a draft
  // would overflow. These ids must simply find nothing.
  for (std::int64_t id : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          std::int64_t{0}}) {
    EXPECT_EQ(s.find_attachment(1, id, 5).error(), model::AppError::not_found("attachment")) << id;
  }
  // An extras entry wins over a draft of the same id.
  work().drafts[work().messages[0].id] = d;
  // Attachment 5 exists in the draft, but the message's own entry decides, and it has no such
  // attachment.
  EXPECT_EQ(s.find_attachment(1, work().messages[0].id, 5).error(), model::AppError::not_found("attachment"));
}

TEST_F(PlaceholderFixture, RootThatOthersCanEnterIsRefused) {
  fs::create_directories(root);
  // Gives the root mode 0750. The write has to refuse such a folder rather than use it or quietly
  // tighten it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto& m = first_with_style(5);
  auto p = path_of(m.id, 100);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, model::ErrorKind::Io);
}

TEST_F(PlaceholderFixture, MoveReplacesTheTargetAndFailsIntoAMissingFolder) {
  auto& m = first_with_style(5);
  auto p = path_of(m.id, 100);
  ASSERT_TRUE(p);
  fs::path dest = root.parent_path() / "saved.png";
  // A failed move must leave the source in place, as the second move below still needs it.
  EXPECT_FALSE(move_file(*p, root.parent_path() / "missing" / "x.png"));
  EXPECT_TRUE(fs::exists(*p));
  { std::ofstream(dest) << "old"; }
  // An existing target is replaced, and the old text must be gone from it.
  ASSERT_TRUE(move_file(*p, dest));
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_EQ(read(dest.string()), placeholder_png());
  // The next request writes the placeholder again.
  auto again = path_of(m.id, 100);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(*again));
}

TEST_F(PlaceholderFixture, MoveAcrossFileSystemsCopiesThenRenames) {
  struct stat a {}, b {};
  // Moving between file systems cannot be done with a plain rename, so this test needs a target on
  // another device than the temporary folder.
  if (::stat("/dev/shm", &b) != 0) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(::stat(root.parent_path().c_str(), &a), 0);
  // On the same device the move would succeed by renaming alone and prove nothing about copying.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  auto& m = first_with_style(5);
  auto p = path_of(m.id, 100);
  ASSERT_TRUE(p);
  // The process id keeps test runs at the same time from using the same file.
  fs::path dest = fs::path("/dev/shm") / ("morvane-demo-test-" + std::to_string(::getpid()) + ".png");
  auto r = move_file(*p, dest);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(*p));
  EXPECT_EQ(read(dest.string()), placeholder_png());
  // The target lies outside the temporary folder, so it has to be removed by hand.
  fs::remove(dest);
}

}  // namespace
}  // namespace morvane::demo
