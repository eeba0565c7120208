// The document-start script against its declaration (app/platform/bridge.d.ts), run in
// JavaScriptCore with a stand-in for WebKit's message handler.
#include <jsc/jsc.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "morvane/platform/bridge.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_BRIDGE_DECLARATION[];

namespace morvane::platform {
namespace {

constexpr const char* kHarness = R"js(
  var window = globalThis;
  window.top = window;
  var posted = [];
  var answers = [];
  window.webkit = { messageHandlers: { morvane: { postMessage(m) {
    posted.push(m);
    return new Promise((resolve) => answers.push(resolve));
  } } } };
  var fetched = [];
  var replies = [];
  window.fetch = (url, init) => {
    fetched.push([url, init.method, Array.from(init.body), init.body.constructor.name]);
    return new Promise((resolve) => replies.push((ok, text) => resolve({ ok, text: () => Promise.resolve(text) })));
  };
  var log = [];
  var settle = (p) => p.then((v) => log.push(['ok', v]), (e) => log.push(['err', e]));
)js";

class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = jsc_context_new();
    eval(kHarness);
    eval(Bridge::script("compose-2", "key-1"));
  }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates `code`; the value as JSON text (pending promise jobs run before the next call).
  std::string eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      ADD_FAILURE() << jsc_exception_get_message(e) << " in " << code;
      jsc_context_clear_exception(ctx_);
    }
    char* json = jsc_value_to_json(v, 0);
    std::string out = json ? json : "undefined";
    g_free(json);
    g_object_unref(v);
    return out;
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(BridgeScript, HasExactlyTheDeclaredMembers) {
  std::ifstream in(MORVANE_BRIDGE_DECLARATION);
  ASSERT_TRUE(in);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string decl = buf.str();
  auto body_start = decl.find("interface MorvaneBridge {");
  ASSERT_NE(body_start, std::string::npos);
  std::string body = decl.substr(body_start, decl.find("\n}", body_start) - body_start);
  std::set<std::string> declared;
  std::regex member(R"(\n\s*(?:readonly\s+)?([A-Za-z]+)\s*[(:])");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), member); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1]);
  }
  EXPECT_EQ(declared, (std::set<std::string>{"label", "invoke", "registerCallback", "forgetCallback"}));
  std::string keys = eval("JSON.stringify(Object.keys(window.morvaneBridge).sort())");
  for (const auto& name : declared) {
    EXPECT_NE(keys.find("\\\"" + name + "\\\""), std::string::npos) << name << " missing from " << keys;
  }
  EXPECT_EQ(eval("Object.keys(window.morvaneBridge).length"), std::to_string(declared.size()));
  EXPECT_EQ(eval("window.morvaneBridge.label"), "\"compose-2\"");
  EXPECT_EQ(eval("[typeof morvaneBridge.invoke, typeof morvaneBridge.registerCallback, typeof morvaneBridge.forgetCallback]"),
            "[\"function\",\"function\",\"function\"]");
  // The page cannot replace it.
  eval("try { window.morvaneBridge = null; } catch (e) {}");
  EXPECT_EQ(eval("typeof window.morvaneBridge"), "\"object\"");
}

TEST_F(BridgeScript, InvokeSendsJsonTextOrBytesAndSettlesOnce) {
  eval("settle(morvaneBridge.invoke('messages_page', {req: {limit: 50}}));"
       "settle(morvaneBridge.invoke('account_list'));"
       "settle(morvaneBridge.invoke('compose_stage_bytes', new Uint8Array([0, 255, 7]),"
       "  {headers: {'x-name': 'a b%2F&=.txt', n: 3}}));"
       "settle(morvaneBridge.invoke('compose_stage_bytes', new Uint8Array(0)));");
  EXPECT_EQ(eval("posted.map((m) => [m.key, m.cmd, m.json])"),
            R"([["key-1","messages_page","{\"req\":{\"limit\":50}}"],["key-1","account_list","{}"]])");
  // Bytes go to the ipc scheme as the body itself, the key and headers in the address.
  EXPECT_EQ(eval("fetched"),
            R"([["ipc://localhost/compose_stage_bytes?key=key-1&h%3Ax-name=a%20b%252F%26%3D.txt&h%3An=3","POST",[0,255,7],"Uint8Array"],)"
            R"(["ipc://localhost/compose_stage_bytes?key=key-1","POST",[],"Uint8Array"]])");
  auto address = parse_ipc_address(
      eval("fetched[0][0]").substr(1, eval("fetched[0][0]").size() - 2));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->command, "compose_stage_bytes");
  EXPECT_EQ(address->key, "key-1");
  EXPECT_EQ(address->headers,
            (std::vector<std::pair<std::string, std::string>>{{"x-name", "a b%2F&=.txt"}, {"n", "3"}}));
  // Replies are "1" (resolve) or "0" (reject) and the JSON text; rejections keep their shape;
  // a scheme reply that is not one rejects with its text.
  eval(R"(answers[0]('1{"total":2,"items":[]}'); answers[1]('0{"kind":"io","message":"disk"}');)"
       R"(replies[0](true, '0"Command compose_stage_bytes not found"'); replies[1](false, 'no answer');)");
  EXPECT_EQ(eval("log"),
            R"([["ok",{"total":2,"items":[]}],["err",{"kind":"io","message":"disk"}],)"
            R"(["err","Command compose_stage_bytes not found"],["err","no answer"]])");
  // A payload JSON cannot express rejects without posting.
  eval("settle(morvaneBridge.invoke('x', {n: 1n}));");
  EXPECT_EQ(eval("[posted.length, fetched.length, log.length, log[4][0]]"), R"([2,2,5,"err"])");
}

TEST_F(BridgeScript, LargeRepliesAreCollectedOnceOverTheIpcScheme) {
  eval("settle(morvaneBridge.invoke('messages_page', {req: {limit: 100}}));"
       "settle(morvaneBridge.invoke('calendar_range', {}));"
       "settle(morvaneBridge.invoke('x y', {}));"
       "settle(morvaneBridge.invoke('account_list'));");
  // "2" and a ticket: the script collects the reply with a POST to the command's address.
  eval("answers[0]('27'); answers[1]('28'); answers[2]('2 9&a'); answers[3]('1[]');");
  EXPECT_EQ(eval("fetched"),
            R"([["ipc://localhost/messages_page?key=key-1&reply=7","POST",[],"Uint8Array"],)"
            R"(["ipc://localhost/calendar_range?key=key-1&reply=8","POST",[],"Uint8Array"],)"
            R"(["ipc://localhost/x%20y?key=key-1&reply=%209%26a","POST",[],"Uint8Array"]])");
  auto address = parse_ipc_address(R"(ipc://localhost/x%20y?key=key-1&reply=%209%26a)");
  ASSERT_TRUE(address && address->reply);
  EXPECT_EQ(address->command, "x y");
  EXPECT_EQ(*address->reply, " 9&a");
  EXPECT_FALSE(parse_ipc_address("ipc://localhost/x?key=k")->reply);
  // The collected text settles the call as a message reply would; a collected "2" is not
  // collected again, and a failed collection rejects with its text.
  eval(R"(replies[0](true, '1{"total":2,"items":[]}'); replies[1](true, '27'); replies[2](false, 'no answer');)");
  EXPECT_EQ(eval("log"), R"([["ok",[]],["ok",{"total":2,"items":[]}],["err",7],["err","no answer"]])");
  EXPECT_EQ(eval("fetched.length"), "3");
}

// A command whose answer came too large for a message is called over the ipc scheme from then on,
// its JSON text the body; while such a call is out the other JSON calls follow it there (so the
// program gets them in the page's order), and go by message again once it has settled.
TEST_F(BridgeScript, CommandsThatAnsweredLargeAreCalledOverTheIpcScheme) {
  eval("settle(morvaneBridge.invoke('messages_page', {req: {limit: 100}}));");
  eval("answers[0]('27');");
  eval(R"(replies[0](true, '1{"total":1}');)");
  eval("settle(morvaneBridge.invoke('messages_page', {req: {offset: 100}}));"
       "settle(morvaneBridge.invoke('account_list'));"
       "settle(morvaneBridge.invoke('compose_stage_bytes', new Uint8Array([1])));");
  EXPECT_EQ(eval("[posted.length, fetched.slice(1).map(([url, method, body]) => [url, method, body.join('')])]"),
            R"([1,[["ipc://localhost/messages_page?key=key-1&json=1","POST","{\"req\":{\"offset\":100}}"],)"
            R"(["ipc://localhost/account_list?key=key-1&json=1","POST","{}"],)"
            R"(["ipc://localhost/compose_stage_bytes?key=key-1","POST","1"]]])");
  auto address = parse_ipc_address("ipc://localhost/messages_page?key=key-1&json=1");
  ASSERT_TRUE(address);
  EXPECT_TRUE(address->json);
  EXPECT_FALSE(parse_ipc_address("ipc://localhost/compose_stage_bytes?key=key-1")->json);
  // Answers over the scheme settle as message replies do; a rejection ends the call too.
  eval(R"(replies[1](true, '1{"total":2}'); replies[2](true, '0{"kind":"io","message":"disk"}');)");
  eval("settle(morvaneBridge.invoke('account_list')); settle(morvaneBridge.invoke('messages_page', {}));");
  EXPECT_EQ(eval("[posted.map((m) => m.cmd), fetched.length, fetched[4][0]]"),
            R"([["messages_page","account_list"],5,"ipc://localhost/messages_page?key=key-1&json=1"])");
  EXPECT_EQ(eval("log"), R"([["ok",{"total":1}],["ok",{"total":2}],["err",{"kind":"io","message":"disk"}]])");
}

TEST(IpcAddress, OnlyTheScriptsFormReads) {
  struct Case {
    const char* uri;
    bool reads;
    const char* command;
    const char* key;
    bool json = false;
  };
  for (const Case& c : {
           Case{"ipc://localhost/e2e_bytes?key=k&h%3Ax-part=1#frag", true, "e2e_bytes", "k"},
           Case{"ipc://localhost/plugin%3Aevent%7Clisten?key=k", true, "plugin:event|listen", "k"},
           Case{"ipc://localhost/x", true, "x", ""},  // no key: the bridge refuses it
           Case{"ipc://localhost/x?json=1&key=k", true, "x", "k", true},
           Case{"ipc://localhost/x?key=k&json=yes", false, "", ""},
           Case{"ipc://localhost/x?key=a&key=b", false, "", ""},
           Case{"ipc://localhost/?key=k", false, "", ""},
           Case{"ipc://localhost/x?key=%00", false, "", ""},
           Case{"ipc://localhost/x?key=%zz", false, "", ""},
           Case{"ipc://other/x?key=k", false, "", ""},
           Case{"morvane-app://localhost/x?key=k", false, "", ""},
       }) {
    SCOPED_TRACE(c.uri);
    auto a = parse_ipc_address(c.uri);
    ASSERT_EQ(a.has_value(), c.reads);
    if (!a) continue;
    EXPECT_EQ(a->command, c.command);
    EXPECT_EQ(a->key, c.key);
    EXPECT_EQ(a->json, c.json);
  }
}

TEST_F(BridgeScript, AsciiJsonKeepsTheValueThePageParses) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"a":[1,"b"]})", R"({"a":[1,"b"]})"},
      {"[\"caf\xC3\xA9\",\"\xE4\xBD\xA0\"]", R"(["caf\u00e9","\u4f60"])"},
      // Above U+FFFF: a surrogate pair; the U+FFFD character itself is escaped like any other.
      {"\"\xF0\x9F\x98\x80\xEF\xBF\xBD\"", R"("\ud83d\ude00\ufffd")"},
      // Escapes already in the text stay as they are.
      {R"("\"\\\u00e9\n")", R"("\"\\\u00e9\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = ascii_json(c.in);
    EXPECT_EQ(out, c.out);
    for (const auto& [name, text] : {std::pair{"original", c.in}, std::pair{"escaped", out}}) {
      JSCValue* v = jsc_value_new_string(ctx_, text.c_str());
      jsc_context_set_value(ctx_, name, v);
      g_object_unref(v);
    }
    EXPECT_EQ(eval("JSON.stringify(JSON.parse(original)) === JSON.stringify(JSON.parse(escaped))"),
              "true");
  }
  // Bytes that are not UTF-8 (a lone continuation, a cut sequence, an encoded surrogate) pass
  // through; the characters around them are still escaped.
  EXPECT_EQ(ascii_json("\"\x80\xC3\xA9\xE4\xBD\"\xED\xA0\x80"),
            "\"\x80\\u00e9\xE4\xBD\"\xED\xA0\x80");
}

TEST_F(BridgeScript, EventBatchesReachTheirCallbacksWithTheParsedPayload) {
  eval(R"(
    var got = [];
    var h = morvaneBridge.registerCallback((v) => got.push(v));
    var once = morvaneBridge.registerCallback((v) => got.push(['once', v.event]), true);
    var bad = morvaneBridge.registerCallback(() => { throw new Error('handler failed'); });
    settle(morvaneBridge.invoke('plugin:event|listen', {event: 'mail://new', target: {kind: 'Any'}, handler: h}));
  )");
  // Listening is a framework command: the program keeps the registrations.
  EXPECT_EQ(eval("posted.map((m) => [m.cmd, JSON.parse(m.json).handler])"), R"([["plugin:event|listen",1]])");
  eval(R"(var odd = '</script>\u2028"q\'';)"
       R"(window.__morvaneDeliver(JSON.stringify([)"
       R"(  ['mail://new', [[1, h], [2, once], [3, bad]], JSON.stringify({t: odd})],)"
       R"(  ['app://x', [[4, h]], '{broken'],)"
       R"(  ['mail://new', [[1, h], [2, once]], '{"n":2}'],)"
       R"(  ['app://x', [[4, h]], 'null']]));)");
  EXPECT_EQ(eval("got[0].payload.t === odd && got[0].event === 'mail://new' && got[0].id === 1"), "true");
  EXPECT_EQ(eval("got.slice(1)"),
            R"([["once","mail://new"],{"event":"mail://new","id":1,"payload":{"n":2}},)"
            R"({"event":"app://x","id":4,"payload":null}])");
  // A forgotten callback is not called.
  eval("morvaneBridge.forgetCallback(h); window.__morvaneDeliver(JSON.stringify([['app://x', [[4, h]], '1']]));");
  EXPECT_EQ(eval("got.length"), "4");
  EXPECT_EQ(eval("h > 0 && Number.isSafeInteger(once) && once !== h"), "true");
}

TEST(BridgeScriptFrames, AbsentFromSubFramesAndKeepsLabelsInert) {
  JSCContext* ctx = jsc_context_new();
  std::string harness = std::string(kHarness) + "window.top = {};";
  g_object_unref(jsc_context_evaluate(ctx, harness.c_str(), -1));
  std::string script = Bridge::script("main", "k");
  g_object_unref(jsc_context_evaluate(ctx, script.c_str(), -1));
  JSCValue* v = jsc_context_evaluate(ctx, "typeof window.morvaneBridge", -1);
  char* s = jsc_value_to_string(v);
  EXPECT_STREQ(s, "undefined");
  g_free(s);
  g_object_unref(v);
  g_object_unref(ctx);
  // A label or key cannot break out of its string literal.
  std::string odd = Bridge::script("a\"</script>\\", "k");
  EXPECT_NE(odd.find(R"("a\"\u003c/script\u003e\\")"), std::string::npos);
}

}  // namespace
}  // namespace morvane::platform
