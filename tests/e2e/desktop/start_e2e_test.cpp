// The main window's start in the real program: its page and modules come from the app scheme
// under the header policy, the demo accounts and the Inbox show, and any other path of the
// scheme gives the main page. (The window's size, title and icon, the refusal of inline and
// blob scripts and of navigation away are in tests/e2e/shell/shell_e2e_test.cpp.)
#include <cctype>

#include <gtest/gtest.h>

#include "desktop.hpp"

namespace morvane::e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Where the page's scripts, preloads and style sheets came from, and whether any script of
// the document is inline.
constexpr const char* kPageSources = R"(
  const origin = (u) => new URL(u, location.href).origin;
  return {
    url: location.href,
    title: document.title,
    metaPolicies: document.querySelectorAll('meta[http-equiv]').length,
    inlineScripts: [...document.scripts].filter((s) => !s.src).length,
    moduleOrigins: [...new Set([...document.querySelectorAll('script[type=module][src], link[rel=modulepreload]')]
                      .map((e) => origin(e.src || e.href)))],
    resourceOrigins: [...new Set(performance.getEntriesByType('resource').map((e) => origin(e.name)))],
    rendered: !!document.getElementById('root') && document.getElementById('root').childElementCount > 0,
  };)";

TEST_F(LargeDesktop, TheMainPageAndItsModulesComeFromTheAppSchemeUnderTheHeaderPolicy) {
  ASSERT_TRUE(wait_for_list());
  auto r = s().execute(kPageSources);
  ASSERT_TRUE(r.ok()) << r.error();
  const json& p = r.value;
  EXPECT_EQ(p["url"], "morvane-app://localhost/index.html");
  EXPECT_EQ(p["metaPolicies"], 0) << "the policy travels as a header only";
  EXPECT_EQ(p["inlineScripts"], 0);
  EXPECT_EQ(p["moduleOrigins"], json::array({"morvane-app://localhost"})) << p;
  for (const auto& o : p["resourceOrigins"]) {
    const std::string origin = o;
    EXPECT_TRUE(origin == "morvane-app://localhost" || origin == "morvane://localhost") << origin;
  }

  // The policy in force is the header's, with the hashes of the page's scripts: a script added
  // now is refused and the collector records it against that policy (and the test would fail on
  // it unless cleared), as it records console errors.
  auto refused = s().execute_async(R"(
    const el = document.createElement('script');
    el.textContent = 'window.__added = true;';
    document.head.append(el);
    console.error('e2e', new Error('logged'));
    setTimeout(() => done({ran: window.__added === true, seen: window.__morvaneE2E.violations.slice(),
                           errors: window.__morvaneE2E.errors.slice()}), 300);)");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused.value["ran"], false);
  ASSERT_EQ(refused.value["seen"].size(), 1u) << refused.value;
  const json& v = refused.value["seen"][0];
  EXPECT_EQ(v["directive"], "script-src-elem") << v;
  const std::string policy = v["policy"];
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
  EXPECT_EQ(refused.value["errors"], json::array({"e2e Error: logged"}));
  clear_collectors();
}

TEST_F(LargeDesktop, TheDemoAccountsAndTheHundredThousandMessageInboxShow) {
  const json inbox = largest_inbox();
  ASSERT_EQ(inbox["total"], 100000) << inbox;
  ASSERT_TRUE(wait_for_list());
  std::vector<std::string> names;
  for (const auto& a : ok("account_list")) names.push_back(a["email"].get<std::string>());
  ASSERT_GE(names.size(), 2u);
  auto tree = s().execute("return document.querySelector('[role=tree][aria-label=Folders]').innerText;");
  ASSERT_TRUE(tree.ok()) << tree.error();
  const std::string text = tree.value;
  for (const auto& n : names) EXPECT_NE(text.find(n), std::string::npos) << n << " not in " << text;
  EXPECT_NE(text.find("Inbox"), std::string::npos) << text;
  auto list = s().execute(R"(
    const l = document.querySelector('[role=listbox][aria-label=Messages]');
    const sel = document.querySelector('[role=tree][aria-label=Folders] [role=treeitem][aria-selected=true]');
    const row = l.querySelector('[role=option]');
    return {rows: row ? row.getAttribute('aria-setsize') : null, total: l.dataset.total, selected: sel ? sel.innerText : null,
            title: document.querySelector('.mv-list-title') ? document.querySelector('.mv-list-title').innerText : null};)");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list.value["rows"], "100000") << list.value;
  EXPECT_EQ(list.value["total"], "100000") << list.value;
  EXPECT_NE(list.value["selected"].dump().find("Inbox"), std::string::npos) << list.value;
  std::string title;
  for (char ch : list.value["title"].get<std::string>())
    if (std::isalnum(static_cast<unsigned char>(ch))) title += ch;
  EXPECT_TRUE(title.starts_with("Inbox100000")) << list.value;
}

TEST_F(Desktop, APathThatNamesNoAssetGivesTheMainPage) {
  for (const char* path : {"no/such/page", "folder/1/42", "index.htm"}) {
    SCOPED_TRACE(path);
    const std::string url = std::string("morvane-app://localhost/") + path;
    ASSERT_TRUE(s().post("/url", {{"url", url}}).ok());
    ASSERT_TRUE(s().wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
    ASSERT_TRUE(s().wait_until("document.getElementById('root') && document.getElementById('root').childElementCount > 0", 30s));
    auto r = s().execute(kPageSources);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value["url"], url);
    EXPECT_EQ(r.value["title"], "Morvane");
    EXPECT_EQ(r.value["moduleOrigins"], json::array({"morvane-app://localhost"})) << r.value;
    EXPECT_TRUE(s().wait_until("document.querySelector('[role=tree][aria-label=Folders]')", 30s));
  }
}

// Where WebKit's sandbox cannot be used (here its own switch turns it off, the same path as
// refused user namespaces), the main window says so with the reason and the way to enable it,
// and the about box tells the state; a program with the sandbox does neither.
class WithoutWebSandbox : public Desktop {
 protected:
  std::vector<std::string> extra_env() override { return {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"}; }
};

TEST_F(WithoutWebSandbox, TheMainWindowAndTheAboutBoxSaySo) {
  ASSERT_TRUE(wait_for_list());
  EXPECT_EQ(ok("e2e_notice", {{"label", "main"}}),
            "Mail and pages run without WebKit's sandbox: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set. Start "
            "Morvane without WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS in its environment.");
  EXPECT_EQ(ok("app_about")["web_sandbox"], "off: WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set");
}

TEST_F(Desktop, WithTheSandboxNoNoticeIsShownAndTheAboutBoxSaysOn) {
  ASSERT_TRUE(wait_for_list());
  const auto about = ok("app_about");
  if (about["web_sandbox"] != "on") GTEST_SKIP() << "WebKit's sandbox is not available here: " << about["web_sandbox"];
  EXPECT_EQ(ok("e2e_notice", {{"label", "main"}}), nullptr);
}

}  // namespace
}  // namespace morvane::e2e
