/*
 * Carries calls from a view's page to one handler and the answers back. Script messages are
 * handled as they arrive; ipc scheme POSTs have their bodies read first and are then released in
 * request order. Both routes check the page's address and a random key before the handler sees
 * anything. An answer is a JSON text behind one digit, 1 for resolve and 0 for reject, or a 2 with
 * a ticket when the text waits in the reply store for a second request. The store and the call
 * order belong to the main thread, so message answers from other threads are carried there.
 */
#include "morvane/platform/bridge.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <tuple>

#include <webkit2/webkit2.h>

#include "morvane/model/utf8.hpp"
#include "morvane/platform/main_thread.hpp"

namespace morvane::platform {

namespace detail {
// The extern is needed: a const at namespace scope would otherwise be local to this translation
// unit.
extern const std::string_view kBridgeScript;
}

namespace {

// The signal detail in Bridge's constructor spells this name out again, so the two must change
// together.
constexpr const char* kHandlerName = "morvane";
// The page's origin, as a response header names it.
constexpr const char* kAppOriginName = "morvane-app://localhost";

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, or UTF-8 bytes could compare as negative and fall into the control-character branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, since an empty pattern matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// A reply text as the ipc scheme answers it to the page.
SchemeReply ipc_reply(std::string text) {
  SchemeReply reply = text_reply(200, std::move(text));
  reply.headers.emplace_back("Access-Control-Allow-Origin", kAppOriginName);
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

// Four 32-bit draws of eight zero-padded hex digits each: 32 characters at a fixed length, which
// need no escaping in an address or a script literal.
std::string random_key() {
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    key += buf;
  }
  return key;
}

// A string property of a message object, if it is one.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  // The getter returns a reference of our own, also for a missing property (as an undefined
  // value), so it is released whatever the type was.
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v && jsc_value_is_string(v)) {
    // As bytes, so that a U+0000 inside does not cut the text short.
    GBytes* b = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(b, &size));
    out = std::string(data ? data : "", size);
    g_bytes_unref(b);
  }
  if (v) g_object_unref(v);
  return out;
}

}  // namespace

namespace {

// Percent-decodes one piece of an address; nothing for a bad escape or an escaped NUL.
std::optional<std::string> unescape(std::string_view piece) {
  // The piece is a slice of a longer address with no terminator of its own, so its end is passed
  // along.
  gchar* out = g_uri_unescape_segment(piece.data(), piece.data() + piece.size(), nullptr);
  if (!out) return std::nullopt;
  std::string text(out);
  g_free(out);
  return text;
}

constexpr std::string_view kIpcPrefix = "ipc://localhost/";
constexpr std::string_view kHeaderParam = "h:";

}  // namespace

std::optional<IpcAddress> parse_ipc_address(std::string_view uri) {
  if (!uri.starts_with(kIpcPrefix)) return std::nullopt;
  uri.remove_prefix(kIpcPrefix.size());
  // The fragment goes first, so that it cannot end up in the last value. Without a mark find gives
  // npos and substr keeps the whole text; the split at the question mark relies on the same.
  uri = uri.substr(0, uri.find('#'));
  const auto q = uri.find('?');
  auto command = unescape(uri.substr(0, q));
  if (!command || command->empty()) return std::nullopt;
  IpcAddress out{std::move(*command), {}, {}, false, {}};
  // Tells a key already given, even an empty one, from none at all, which out.key alone could not.
  bool keyed = false;
  std::string_view query = q == std::string_view::npos ? std::string_view{} : uri.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = param.find('=');
    auto name = unescape(param.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : param.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    if (*name == "key") {
      if (keyed) return std::nullopt;  // one key, or the call is not the script's
      keyed = true;
      out.key = std::move(*value);
    } else if (*name == "reply") {
      out.reply = std::move(*value);
    } else if (*name == "json") {
      if (*value != "1") return std::nullopt;
      out.json = true;
    } else if (name->starts_with(kHeaderParam)) {
      // Headers keep the order of the address, and a repeated name stays repeated.
      out.headers.emplace_back(name->substr(kHeaderParam.size()), std::move(*value));
    }
  }
  return out;
}

std::string ascii_json(std::string json) {
  std::size_t pos = 0;
  while (pos < json.size() && static_cast<unsigned char>(json[pos]) < 0x80) ++pos;
  // Already ASCII: the text is moved out, not copied.
  if (pos == json.size()) return json;
  std::string out(json, 0, pos);
  out.reserve(json.size() + json.size() / 8);
  const auto escape = [&out](unsigned unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    // Four digits from the highest down, at shifts 12, 8, 4 and 0.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  while (pos < json.size()) {
    const std::size_t at = pos;
    if (static_cast<unsigned char>(json[at]) < 0x80) {
      out += json[pos++];
      continue;
    }
    const char32_t c = model::next_code_point(json, pos);
    // U+FFFD may also be a character really present in the text, as the bytes EF BF BD. Comparing
    // them tells it from the decoder's mark for bad input, and a real one is escaped like the
    // rest.
    if (c == 0xFFFD && json.compare(at, 3, "\xEF\xBF\xBD") != 0) {
      out += json[at];  // not UTF-8: passed on unchanged
    } else if (c < 0x10000) {
      escape(c);
    } else {
      escape(0xD800 + ((c - 0x10000) >> 10));
      escape(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

// Large message replies wait here, by ticket, until the page collects them over the ipc scheme.
// Main thread only.
struct ReplyStore {
  struct Held {
    std::string text;
    gint64 since = 0;  // g_get_monotonic_time()
  };
  std::map<std::uint64_t, Held> held;
  // Tickets count up and are not reused, so one already collected finds nothing.
  std::uint64_t next = 1;

  std::uint64_t put(std::string text) {
    // A page that went before collecting its replies leaves them behind: they go a minute on.
    const gint64 now = g_get_monotonic_time();
    // Old replies are dropped only here, when another large one comes in; until then they stay,
    // however old.
    std::erase_if(held, [now](const auto& e) { return now - e.second.since > 60 * G_USEC_PER_SEC; });
    held.emplace(next, Held{std::move(text), now});
    return next++;
  }
  std::optional<std::string> take(std::string_view ticket) {
    std::uint64_t id = 0;
    auto [end, ec] = std::from_chars(ticket.data(), ticket.data() + ticket.size(), id);
    // The whole ticket must be a number: from_chars reads 12x as 12 but leaves `end` before the x.
    if (ec != std::errc{} || end != ticket.data() + ticket.size()) return std::nullopt;
    auto it = held.find(id);
    if (it == held.end()) return std::nullopt;
    std::string text = std::move(it->second.text);
    held.erase(it);
    return text;
  }
};

// Holds the references a message's answer needs. Copies of a BridgeReply and a queued answer share
// it, so its destructor runs when nobody is left who could answer.
struct BridgeReply::State {
  explicit State(WebKitScriptMessageReply* r, JSCContext* c, std::weak_ptr<ReplyStore> s)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), store(std::move(s)) {}
  ~State() {
    // An unanswered call is settled with a rejection on the main thread.
    bool unanswered = !answered.exchange(true);
    // The job takes the bare pointers and their two references with it, because this State is gone
    // by the time a queued job runs.
    auto* job = new std::tuple<WebKitScriptMessageReply*, JSCContext*, bool>(reply, context, unanswered);
    invoke_on_main(
        +[](gpointer data) -> gboolean {
          auto* j = static_cast<std::tuple<WebKitScriptMessageReply*, JSCContext*, bool>*>(data);
          auto [r, c, pending] = *j;
          if (pending) {
            JSCValue* v = jsc_value_new_string(c, "0\"no answer\"");
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
          }
          webkit_script_message_reply_unref(r);
          g_object_unref(c);
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
  }
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Weak, so an answer kept after the bridge has gone does not keep the store; settle then sends
  // even a long text inline.
  std::weak_ptr<ReplyStore> store;
  // Exchanged, not just set, so that one of several racing answers gets through.
  std::atomic<bool> answered{false};
};

BridgeReply::BridgeReply(_WebKitScriptMessageReply* reply, _JSCContext* context,
                         std::weak_ptr<ReplyStore> store)
    : state_(std::make_shared<State>(reply, context, std::move(store))) {}

BridgeReply::BridgeReply(SchemeRequest request) : scheme_(std::move(request)) {}

// Answers on the route the call came by; exactly one of scheme_ and state_ is set by the
// constructors.
void BridgeReply::settle(bool ok, std::string json) const {
  if (scheme_) {
    // The same "1"/"0" text as a script reply; the scheme request answers once.
    scheme_->respond(ipc_reply((ok ? "1" : "0") + ascii_json(std::move(json))));
    return;
  }
  // Marked before the job is queued, so neither a second answer nor the State's destructor sends
  // another.
  if (!state_ || state_->answered.exchange(true)) return;
  // Its share of the State keeps WebKit's reply and the context alive until the job has run.
  struct Job {
    std::shared_ptr<State> state;
    std::string text;
  };
  std::string text = (ok ? "1" : "0") + ascii_json(std::move(json));
  invoke_on_main(
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        // Measured after escaping and with the leading digit: 16383 bytes of JSON still go inline,
        // 16384 go to the store. The stored text keeps its digit, and the message for ticket 7
        // reads 27.
        if (job->text.size() > kInlineReplyBytes) {
          if (auto store = job->state->store.lock()) job->text = "2" + std::to_string(store->put(std::move(job->text)));
        }
        JSCValue* v = jsc_value_new_string(job->state->context, job->text.c_str());
        webkit_script_message_reply_return_value(job->state->reply, v);
        g_object_unref(v);
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{state_, std::move(text)});
}

struct Bridge::Impl {
  WebView* view = nullptr;
  BridgeHandler handler;
  std::string key;
  std::shared_ptr<ReplyStore> replies = std::make_shared<ReplyStore>();
  WebKitUserContentManager* content = nullptr;
  unsigned long signal = 0;
  // Raw-bytes calls reach the handler in the order their requests came, though their bodies may
  // finish reading in another: a page may keep several chunks of one upload in flight.
  std::uint64_t calls_in = 0, calls_out = 0;
  // Calls whose bodies are read but which wait for an earlier one, by sequence number.
  std::map<std::uint64_t, std::function<void()>> read;
  bool alive = true;  // false once the bridge is gone (a call may close its window)

  // Stores one call, then runs those now due. With 0, 1 and 2 under way, 1 finishing first waits;
  // when 0 comes, 0 and 1 run and calls_out is 2. Failed reads must come here too, or the calls
  // behind them would wait for good.
  void hand_over(std::uint64_t seq, std::function<void()> call) {
    read.emplace(seq, std::move(call));
    for (auto it = read.find(calls_out); alive && it != read.end(); it = read.find(calls_out)) {
      // Taken out and counted before it runs, so a nested hand_over cannot run it twice and no
      // iterator is held across the call.
      auto next = std::move(it->second);
      read.erase(it);
      ++calls_out;
      next();
    }
  }

  // Returns TRUE on each path: the message is dealt with, and its answer comes now or later
  // through `reply`.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* r,
                             gpointer data) {
    auto* self = static_cast<Impl*>(data);
    BridgeReply reply(r, jsc_value_get_context(value), self->replies);
    // Only the program's own page, and only the top frame's script (which alone holds the key),
    // may call the program.
    if (!is_app_uri(self->view->uri()) || !jsc_value_is_object(value) ||
        string_property(value, "key") != self->key) {
      reply.reject(std::string("\"") + std::string(kRefusedOutsideOrigin) + "\"");
      return TRUE;
    }
    auto command = string_property(value, "cmd");
    if (!command) {
      reply.reject("\"invalid ipc message\"");
      return TRUE;
    }
    BridgeCall call;
    call.command = std::move(*command);
    // Raw bytes come over the ipc scheme only.
    auto json = string_property(value, "json");
    if (!json) {
      reply.reject("\"invalid ipc message\"");
      return TRUE;
    }
    call.payload = std::move(*json);
    self->handler(*self->view, std::move(call), std::move(reply));
    return TRUE;
  }
};

// json_quote brings the quotes along, so the marks in the template stand bare.
std::string Bridge::script(std::string_view label, std::string_view key) {
  std::string s(detail::kBridgeScript);
  replace_all(s, "__MORVANE_LABEL__", json_quote(label));
  replace_all(s, "__MORVANE_KEY__", json_quote(key));
  return s;
}

Bridge::Bridge(WebView& view, BridgeHandler handler) : impl_(std::make_shared<Impl>()) {
  impl_->view = &view;
  impl_->handler = std::move(handler);
  impl_->key = random_key();
  impl_->content = webkit_web_view_get_user_content_manager(view.raw());
  // The destructor undoes the registration through this pointer, so the bridge holds its own
  // reference.
  g_object_ref(impl_->content);
  std::string source = script(view.label(), impl_->key);
  // WebKit injects the script, and the key inside it, only into pages that match this null-ended
  // list.
  const char* allow[] = {"morvane-app://localhost/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(impl_->content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler name is registered, so that no message arrives unheard.
  impl_->signal = g_signal_connect(impl_->content, "script-message-with-reply-received::morvane",
                                   G_CALLBACK(Impl::on_message), impl_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, kHandlerName, nullptr);
}

Bridge::~Bridge() {
  // First, so that a hand_over loop under way stops after its current call.
  impl_->alive = false;
  // The signal holds a bare pointer to the Impl, so it must go before impl_ is released.
  g_signal_handler_disconnect(impl_->content, impl_->signal);
  webkit_user_content_manager_unregister_script_message_handler(impl_->content, kHandlerName);
  // This clears every script of the view's content manager, including any that something else
  // added there.
  webkit_user_content_manager_remove_all_scripts(impl_->content);
  g_object_unref(impl_->content);
}

void Bridge::serve(SchemeRequest request) {
  BridgeReply reply(request);
  auto address = parse_ipc_address(request.uri());
  // The same rule as for messages: the program's own page, and the key only its script holds.
  if (!address || request.method() != "POST" || !is_app_uri(impl_->view->uri()) || address->key != impl_->key) {
    reply.reject(json_quote(kRefusedOutsideOrigin));
    return;
  }
  if (address->reply) {
    // A large reply the page collects; its own view's only, once.
    if (auto text = impl_->replies->take(*address->reply)) {
      // Sent through the request itself, because the stored text already has its digit and
      // escapes, which settle would add again.
      request.respond(ipc_reply(std::move(*text)));
    } else {
      reply.reject("\"no answer\"");
    }
    return;
  }
  std::weak_ptr<Impl> bridge = impl_;
  // Numbered at arrival but after the checks: refused and collecting requests do not reach
  // hand_over, and a number given to one would hold up all later calls.
  const std::uint64_t seq = impl_->calls_in++;
  request.read_body(kMaxCallBytes, [bridge, seq, reply, address = std::move(*address)](
                                       std::optional<std::vector<std::uint8_t>> body) mutable {
    // Held for the whole callback: a call may destroy the bridge, and hand_over still reads
    // `alive` afterwards.
    auto self = bridge.lock();
    // The view went meanwhile: the request ends unanswered.
    if (!self || !self->alive || !self->handler) return;
    // The stored call gets a bare pointer, since a shared one inside `read` would make the Impl
    // own itself. It runs only within hand_over, while a body callback holds the Impl.
    self->hand_over(seq, [self = self.get(), reply = std::move(reply), address = std::move(address),
                          body = std::move(body)]() mutable {
      if (!body) {
        reply.reject("\"invalid ipc message\"");
        return;
      }
      BridgeCall call{std::move(address.command), {}, std::move(address.headers)};
      if (address.json) {
        // Assigning a string selects the variant's JSON alternative, by which the handler can tell
        // it from raw bytes.
        call.payload = std::string(body->begin(), body->end());
        call.headers.clear();  // headers travel with raw bytes only
      } else {
        call.payload = std::move(*body);
      }
      self->handler(*self->view, std::move(call), std::move(reply));
    });
  });
}

void deliver(WebView& view, std::string_view batch_json, std::function<void()> done) {
  std::string text = ascii_json(std::string(batch_json));
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
  GAsyncReadyCallback finished = nullptr;
  gpointer data = nullptr;
  if (done) {
    // On the heap, because the page's run ends after deliver has returned; the callback takes
    // ownership back and frees it.
    data = new std::function<void()>(std::move(done));
    finished = +[](GObject* source, GAsyncResult* result, gpointer user) {
      std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(user));
      GError* error = nullptr;
      // Finishing yields either a value or an error to release, and `done` is called in both
      // cases.
      if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(value);
      if (error) g_error_free(error);
      (*then)();
    };
  }
  // The typeof test lets a page that has not defined the function drop the batch without raising
  // an error.
  webkit_web_view_call_async_javascript_function(
      view.raw(), "if (typeof window.__morvaneDeliver === 'function') window.__morvaneDeliver(batch);", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, finished, data);
}

}  // namespace morvane::platform
