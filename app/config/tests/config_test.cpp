/*
 * Checks the fixed application settings, the decoded tray icon and the text of the page policy.
 * The first policy test compares whole strings, so a reordered directive fails just as a changed
 * one does, while script_src() cuts out a single directive for the tests that tell the default and
 * development builds apart. The default-build test also searches the bytes of the built library
 * and skips itself in a development build; its counterpart is compiled only when
 * MORVANE_DEV_SERVER is defined.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/config/app_config.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_CONFIG_LIBRARY[];

namespace morvane::config {
namespace {

TEST(AppConfigTest, FixedIdentityWindowAndDeepLink) {
  const AppConfig& c = app_config();
  EXPECT_EQ(c.product_name, "Morvane");
  EXPECT_EQ(c.executable, "morvane");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_NE(c.identifier.find('.'), std::string::npos) << c.identifier;
  // A fatal check, because windows[0] is read next and would be out of bounds on an empty list.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Morvane");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.centered);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"mailto"});
  EXPECT_TRUE(c.updater.require_signed_version);

  const PackageDetails& p = package_details();
  EXPECT_EQ(p.name, "Morvane");
  EXPECT_EQ(p.version, c.version);
  EXPECT_EQ(p.package_name, "morvane");
  // Pins the length and not the wording, so an edit to the description that changes its size must
  // change this number too.
  EXPECT_EQ(p.description.size(), 85u);
}

TEST(TrayIconTest, IconIsTheWhiteGlyphWithoutTitle) {
  const TrayIconConfig& t = app_config().tray_icon;
  EXPECT_EQ(t.id, "morvane");
  EXPECT_EQ(t.tooltip, "Morvane");
  EXPECT_EQ(t.title, "");

  // Decoded when the program was built: straight alpha keeps every visible pixel white, edges
  // included (premultiplied pixels would darken them).
  const RgbaImage& image = tray_icon_image();
  ASSERT_EQ(image.width, 32);
  ASSERT_EQ(image.height, 32);
  // 32 x 32 pixels at 4 bytes each make 4096. It must hold before the loop, which reads up to i +
  // 3.
  ASSERT_EQ(image.rgba.size(), 4096u);
  int opaque = 0, partial = 0, clear = 0, coloured = 0;
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    const auto a = image.rgba[i + 3];
    if (a == 255) ++opaque;
    else if (a == 0) ++clear;
    else ++partial;
    // Fully clear pixels may hold any colour. A white pixel of alpha 128 stored premultiplied
    // would read 128, 128, 128 and be counted here.
    if (a != 0 && (image.rgba[i] != 255 || image.rgba[i + 1] != 255 || image.rgba[i + 2] != 255)) ++coloured;
  }
  EXPECT_EQ(opaque, 230);
  EXPECT_EQ(partial, 116);
  // The three classes cover the whole icon: 230 + 116 + 678 = 1024 = 32 x 32.
  EXPECT_EQ(clear, 678);
  EXPECT_EQ(coloured, 0);
}

TEST(PagePolicyTest, HashesGoBehindSelfInScriptSrcOnly) {
  const std::vector<std::string> hashes{
      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
      "'sha256-LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564='"};
  EXPECT_EQ(page_policy(hashes),
            "default-src 'self'; script-src 'self' "
            "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=' "
            "'sha256-LCa0a2j/xo/5m0U8HTBBNBNCLXBkg7+g+YpeiGJm564='; "
            "style-src 'self' 'unsafe-inline' morvane-app://localhost; img-src 'self' data: blob: morvane: https: http:; "
            "font-src 'self' data: morvane-app://localhost; connect-src ipc:; frame-src 'self' about:; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(page_policy({}),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' morvane-app://localhost; "
            "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data: morvane-app://localhost; "
            "connect-src ipc:; frame-src 'self' about:; object-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_EQ(page_policy({}), content_security_policy());
}

// The script-src directive of a policy, up to its ';'.
std::string script_src(std::string_view policy) {
  // The directive must be present, as substr() throws when find() returns npos. In "default-src
  // 'self'; script-src 'self'; ..." it starts at 20 and its ';' is at 37, which gives 17
  // characters.
  auto at = policy.find("script-src");
  return std::string(policy.substr(at, policy.find(';', at) - at));
}

TEST(PagePolicyTest, DefaultBuildCarriesNoDevelopmentPolicy) {
  if (kDevelopmentServerBuild) GTEST_SKIP() << "built with MORVANE_DEV_SERVER";
  EXPECT_EQ(script_src(page_policy({})), "script-src 'self'");
  // Compiled out, not merely unused: the library holds no development policy text.
  std::ifstream lib(MORVANE_CONFIG_LIBRARY, std::ios::binary);
  ASSERT_TRUE(lib) << MORVANE_CONFIG_LIBRARY;
  const std::string bytes{std::istreambuf_iterator<char>(lib), {}};
  // This match proves that policy text can be found in the library's bytes, so the two absences
  // below mean something.
  EXPECT_NE(bytes.find("script-src 'self'; style-src"), std::string::npos);
  // The default policy does hold 'unsafe-inline', but in style-src and followed by another source.
  // Only a script-src ending in it would match this text.
  EXPECT_EQ(bytes.find("'unsafe-inline'; style-src"), std::string::npos);
  EXPECT_EQ(bytes.find("localhost:5174"), std::string::npos);
}

#ifdef MORVANE_DEV_SERVER
TEST(PagePolicyTest, DevelopmentPolicyAddsInlineScriptsAndTheServer) {
  EXPECT_EQ(development_server_url(), "http://localhost:5174/");
  EXPECT_EQ(script_src(development_policy()), "script-src 'self' 'unsafe-inline'");
  EXPECT_NE(development_policy().find("connect-src ipc: ws://localhost:5174 http://localhost:5174;"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace morvane::config
