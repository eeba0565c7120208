#include "morvane/platform/scheme.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <webkit2/webkit2.h>

#include "morvane/platform/main_thread.hpp"

// The reply body as WebKit reads it. WebKit passes each read on to the web process as one
// message, and a message over 4 KiB travels in a shared memory segment of its own (created,
// mapped and unmapped on both sides, with a TLB flush each time); reads of at most
// kBodyChunk bytes go inline, which moves a large body several times faster.
G_DECLARE_FINAL_TYPE(MorvaneBodyStream, morvane_body_stream, MORVANE, BODY_STREAM, GInputStream)

struct _MorvaneBodyStream {
  GInputStream parent_instance;
  GBytes* bytes;
  gsize offset;
};

G_DEFINE_FINAL_TYPE(MorvaneBodyStream, morvane_body_stream, G_TYPE_INPUT_STREAM)

namespace {

constexpr gsize kBodyChunk = 3840;  // leaves room for the message's own header

gssize body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = MORVANE_BODY_STREAM(stream);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(self->bytes, &size));
  const gsize n = std::min({count, kBodyChunk, size - self->offset});
  if (n) std::memcpy(buffer, data + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

// Reads never block, so they are answered at once rather than on a worker thread.
void body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  GError* error = nullptr;
  if (g_cancellable_set_error_if_cancelled(cancellable, &error)) {
    g_task_return_error(task, error);
  } else {
    g_task_return_int(task, body_stream_read(stream, buffer, count, cancellable, nullptr));
  }
  g_object_unref(task);
}

gssize body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

}  // namespace

static void morvane_body_stream_finalize(GObject* object) {
  g_bytes_unref(MORVANE_BODY_STREAM(object)->bytes);
  G_OBJECT_CLASS(morvane_body_stream_parent_class)->finalize(object);
}

static void morvane_body_stream_class_init(MorvaneBodyStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = morvane_body_stream_finalize;
  GInputStreamClass* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = body_stream_read;
  input->read_async = body_stream_read_async;
  input->read_finish = body_stream_read_finish;
}

static void morvane_body_stream_init(MorvaneBodyStream*) {}

namespace {

GInputStream* body_stream_new(GBytes* bytes) {
  auto* self = MORVANE_BODY_STREAM(g_object_new(morvane_body_stream_get_type(), nullptr));
  self->bytes = g_bytes_ref(bytes);
  self->offset = 0;
  return G_INPUT_STREAM(self);
}

}  // namespace

namespace morvane::platform {

SchemeReply text_reply(int status, std::string text) {
  return SchemeReply{status, "text/plain", {}, std::move(text)};
}

namespace {

void finish(WebKitURISchemeRequest* request, SchemeReply&& reply) {
  // The body moves into the stream's bytes: a large reply is never copied.
  auto* body = new std::string(std::move(reply.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = body_stream_new(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!reply.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

struct SchemeRequest::State {
  explicit State(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~State() {
    // Never left hanging: an unanswered request is finished on the main thread.
    WebKitURISchemeRequest* r = request;
    bool unanswered = !answered.exchange(true);
    auto* job = new std::pair<WebKitURISchemeRequest*, bool>(r, unanswered);
    invoke_on_main(
        +[](gpointer data) -> gboolean {
          auto* j = static_cast<std::pair<WebKitURISchemeRequest*, bool>*>(data);
          if (j->second) finish(j->first, text_reply(500, "no answer"));
          g_object_unref(j->first);
          delete j;
          return G_SOURCE_REMOVE;
        },
        job);
  }
  WebKitURISchemeRequest* request;
  std::atomic<bool> answered{false};
};

SchemeRequest::SchemeRequest(WebKitURISchemeRequest* request) : state_(std::make_shared<State>(request)) {
  if (const char* u = webkit_uri_scheme_request_get_uri(request)) uri_ = u;
  if (const char* p = webkit_uri_scheme_request_get_path(request)) path_ = p;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) method_ = m;
  view_ = webkit_uri_scheme_request_get_web_view(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) headers_.emplace_back(name, value);
  }
}

std::optional<std::string> SchemeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (n.size() == name.size() && g_ascii_strncasecmp(n.c_str(), std::string(name).c_str(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

namespace {

struct BodyRead {
  GInputStream* stream = nullptr;
  std::vector<std::uint8_t> data;
  std::size_t asked = 0;  // bytes asked for by the read under way, at the end of `data`
  std::size_t limit = 0;
  std::function<void(std::optional<std::vector<std::uint8_t>>)> done;
  ~BodyRead() { g_object_unref(stream); }
};

constexpr std::size_t kReadStep = std::size_t{1} << 20;

void read_step(std::unique_ptr<BodyRead> r) {
  const std::size_t at = r->data.size();
  // One byte past the limit tells a body that is too long from one that fits exactly. Reads go
  // into the room already reserved, so a body of one step ends with a one-byte read and its
  // buffer is never grown; a longer one doubles it.
  if (r->data.capacity() == at) r->data.reserve(std::min(r->limit + 1, at + std::max(kReadStep, at)));
  r->asked = std::min({kReadStep, r->limit + 1 - at, r->data.capacity() - at});
  r->data.resize(at + r->asked);
  BodyRead* raw = r.release();
  g_input_stream_read_async(
      raw->stream, raw->data.data() + at, raw->asked, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BodyRead> r(static_cast<BodyRead*>(data));
        gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        if (n < 0) {
          r->done(std::nullopt);
          return;
        }
        r->data.resize(r->data.size() - r->asked + static_cast<std::size_t>(n));
        if (r->data.size() > r->limit) {
          r->done(std::nullopt);
        } else if (n == 0) {
          auto done = std::move(r->done);
          done(std::move(r->data));
        } else {
          read_step(std::move(r));
        }
      },
      raw);
}

}  // namespace

void SchemeRequest::read_body(std::size_t limit,
                              std::function<void(std::optional<std::vector<std::uint8_t>>)> done) const {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(state_->request);
  if (!stream) {
    done(std::vector<std::uint8_t>{});
    return;
  }
  auto r = std::make_unique<BodyRead>();
  r->stream = stream;
  r->limit = limit;
  r->done = std::move(done);
  r->data.reserve(std::min(limit + 1, kReadStep + 1));
  read_step(std::move(r));
}

void SchemeRequest::respond(SchemeReply reply) const {
  if (state_->answered.exchange(true)) return;
  struct Job {
    std::shared_ptr<State> state;
    SchemeReply reply;
  };
  invoke_on_main(
      +[](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        finish(job->state->request, std::move(job->reply));
        delete job;
        return G_SOURCE_REMOVE;
      },
      new Job{state_, std::move(reply)});
}

}  // namespace morvane::platform
