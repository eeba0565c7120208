// The morvane:// scheme in the real program: emoji from a pack in the resource folder of a
// bundle copy, attachment and photo addresses of the demo backend, as the app page sees them.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "emoji_pack_builder.hpp"
#include "morvane/demo/mock_state.hpp"
#include "morvane/shell/emoji_pack_format.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kGrin =
    "<svg xmlns='http://www.w3.org/2000/svg' width='36' height='24'><circle cx='12' cy='12' r='11'/></svg>";

// The program copied into bundle/bin beside bundle/share/morvane/emoji/noto-emoji.pack.
fs::path make_bundle(const fs::path& root) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "morvane" / "emoji");
  fs::copy_file(kShellBinary, root / "bin" / "morvane");
  const fs::path icons = fs::path(kShellBinary).parent_path().parent_path() / "share" / "morvane" / "icons";
  if (fs::exists(icons)) fs::copy(icons, root / "share" / "morvane" / "icons");
  std::ofstream(root / "share" / "morvane" / shell::kEmojiPackPath, std::ios::binary)
      << shell::tools::build_emoji_pack({{"1f600", std::string(kGrin)}, {"1f44d_1f3fb", "<svg/>"}}, 1 << 20);
  return root / "bin" / "morvane";
}

// The first image attachment of the demo data: "morvane://localhost/blob/{a}/{m}/{id}".
std::string demo_image_blob() {
  auto state = demo::MockState::generate(1.0);
  for (const auto& account : state.accounts)
    for (const auto& [message_id, extras] : account.extras)
      for (const auto& a : extras.attachments)
        if (a.mime == "image/png")
          return "morvane://localhost/blob/" + std::to_string(account.account.id) + "/" + std::to_string(message_id) +
                 "/" + std::to_string(a.id);
  return "";
}

class Scheme : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    binary_ = make_bundle(bundle_.path());
    session_.emplace(data_.path(), binary_.string());
    ASSERT_EQ(session_->failure(), "");
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  }

  // Loads `src` into an image: ["load", width, height] or ["error"].
  json load_image(const std::string& src) {
    auto r = session_->execute_async(R"(
      const img = new Image();
      img.onload = () => done(['load', img.naturalWidth, img.naturalHeight]);
      img.onerror = () => done(['error']);
      img.src = arguments[0];)",
                                     json::array({src}));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.value;
  }

  testing::TempDir data_{"morvane-e2e"};
  testing::TempDir bundle_{"morvane-bundle"};
  fs::path binary_;
  std::optional<ShellSession> session_;
};

TEST_F(Scheme, PageImagesComeFromThePackAndTheDemoBackend) {
  EXPECT_EQ(load_image("morvane://localhost/emoji/1f600.svg?v=2"), json::array({"load", 36, 24}));
  EXPECT_EQ(load_image("morvane://localhost/emoji/1f601.svg"), json::array({"error"}));  // 404 no such emoji
  EXPECT_EQ(load_image("morvane://localhost/emoji/1F600.svg"), json::array({"error"}));  // not a blob url

  const std::string blob = demo_image_blob();
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(load_image(blob), json::array({"load", 64, 64}));  // the demo's placeholder picture
  EXPECT_EQ(load_image("morvane://localhost/blob/1/1/999999"), json::array({"error"}));
  // The demo backend keeps the default photo operations: 404 "photo".
  EXPECT_EQ(load_image("morvane://localhost/contact/1/1"), json::array({"error"}));

  // The page's policy lets it reach the scheme only through images: a script's fetch is refused.
  auto fetched = session_->execute_async(R"(
    fetch(arguments[0]).then((r) => done(['fetched', r.status]), (e) => done(['refused', String(e.name)]));)",
                                         json::array({blob}));
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  EXPECT_EQ(fetched.value[0], "refused") << fetched.value;
}

}  // namespace
}  // namespace morvane::e2e
