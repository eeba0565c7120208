// The morvane: scheme as the front-end uses it in the real program: the emoji of list rows are
// images from the pack, and a draft's attachment is served at its draft address. (Ranges, headers
// and the starting state of the scheme are in tests/e2e/shell/scheme_view_e2e_test.cpp, the
// pack and the demo's blobs and photos in tests/e2e/shell/scheme_e2e_test.cpp.)
#include <gtest/gtest.h>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST_F(Desktop, EmojiInListRowsAreImagesOfThePack) {
  ASSERT_TRUE(wait_for_list());
  const json inbox = largest_inbox();
  int index = -1;
  for (int offset = 0; offset < 2000 && index < 0; offset += 200) {
    auto page = ok("messages_page", {{"req",
                                      {{"account_id", inbox["account_id"]},
                                       {"folder_id", inbox["id"]},
                                       {"sort", {"date", "desc"}},
                                       {"offset", offset},
                                       {"limit", 200}}}});
    for (std::size_t i = 0; i < page["items"].size() && index < 0; ++i)
      if (page["items"][i]["subject"].get<std::string>().find("\xF0\x9F\x8E\x89") != std::string::npos)  // 🎉
        index = offset + static_cast<int>(i);
  }
  ASSERT_GE(index, 0) << "no subject with an emoji near the top of the inbox";
  // Scrolled until the row is drawn.
  const std::string row = "[role=listbox][aria-label=Messages] [role=option][data-index='" + std::to_string(index) + "']";
  for (int i = 0; i < 200; ++i) {
    auto r = s().execute(R"(
      const row = document.querySelector(arguments[0]);
      if (row) return true;
      const l = document.querySelector('[role=listbox][aria-label=Messages]');
      const first = l.querySelector('[role=option]');
      const h = first ? first.getBoundingClientRect().height : 20;
      l.scrollTop = Math.max(0, arguments[1] * h - l.clientHeight / 2);
      return false;)",
                         json::array({row, index}));
    if (r.ok() && r.value == true) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(s().wait_until(
      "(() => { const s = document.querySelector(" + json(row + " .mv-msg-subject").dump() +
          "); const i = s && s.querySelector('img'); return i && i.complete; })()",
      15s));
  auto got = s().execute(R"(
    const s = document.querySelector(arguments[0] + ' .mv-msg-subject');
    return {text: s.textContent, images: [...s.querySelectorAll('img')].map((i) => [i.getAttribute('src'), i.alt, i.naturalWidth > 0])};)",
                         json::array({row}));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value["text"].get<std::string>().find("\xF0\x9F\x8E\x89"), std::string::npos) << "the emoji is text";
  ASSERT_FALSE(got.value["images"].empty()) << got.value;
  for (const auto& img : got.value["images"]) {
    EXPECT_TRUE(img[0].get<std::string>().starts_with("morvane://localhost/emoji/1f389.svg")) << img;
    EXPECT_EQ(img[2], true) << "not drawn: " << img;
  }
  // Drawn as an image, the emoji asks for no web face, neither for the image's alternative text
  // nor for the list's warm-up of the rows fetched: the emoji face that has it is never fetched.
  // The warm-up runs once the painted rows' faces have loaded.
  std::this_thread::sleep_for(3s);
  auto faces = s().execute_async(R"(
    document.fonts.ready.then(() => done([...document.fonts]
      .filter((f) => f.family.replace(/"/g, '') === 'Morvane Emoji' && f.unicodeRange.split(',').some((r) => {
        const [a, b] = r.trim().slice(2).split('-').map((x) => parseInt(x, 16));
        return a <= 0x1f389 && 0x1f389 <= (b ?? a);
      }))
      .map((f) => f.status)));)");
  ASSERT_TRUE(faces.ok()) << faces.error();
  EXPECT_EQ(faces.value, json::array({"unloaded"})) << "the emoji face with U+1F389";
}

// The picture of a draft, staged from the page and attached inline, loads from
// "morvane://localhost/blob/{account}/-{draft}/{attachment}" with the staged bytes.
TEST_F(Desktop, ADraftsAttachmentIsServedAtItsDraftAddress) {
  // A 1x1 PNG.
  const json png = json::array({137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 6,
                                0, 0, 0, 31, 21, 196, 137, 0, 0, 0, 13, 73, 68, 65, 84, 120, 156, 99, 248, 207, 192, 240,
                                31, 0, 5, 0, 1, 255, 137, 153, 61, 29, 0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130});
  auto staged = s().execute_async(R"(
    morvaneBridge.invoke('compose_stage_bytes', new Uint8Array(arguments[0]),
        {headers: {'x-name': 'dot.png', 'x-offset': '0', 'x-upload-id': 'e2e-dot'}})
      .then((v) => done(['ok', v]), (e) => done(['err', e]));)",
                                  json::array({png}));
  ASSERT_EQ(staged.value[0], "ok") << staged.value;
  json draft = {{"account_id", 1}, {"to", json::array()}, {"cc", json::array()}, {"bcc", json::array()},
                {"subject", "inline picture"}, {"mode", "new"}};
  const json saved = ok("draft_save", {{"draft", draft}});
  const json attached = ok("draft_attach", {{"account_id", 1},
                                            {"draft_id", saved["id"]},
                                            {"source", {{"path", staged.value[1]}, {"inline", true}}}});
  ASSERT_TRUE(attached.contains("id")) << attached;
  const std::string url = "morvane://localhost/blob/1/-" + saved["id"].dump() + "/" + attached["id"].dump();
  auto loaded = s().execute_async(R"(
    const img = new Image();
    img.onload = () => done(['load', img.naturalWidth, img.naturalHeight]);
    img.onerror = () => done(['error']);
    img.src = arguments[0];)",
                                  json::array({url}));
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value, json::array({"load", 1, 1})) << url;
}

}  // namespace
}  // namespace morvane::e2e
