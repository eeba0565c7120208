/*
 * Asks the configured endpoints for a release description, then downloads a newer release and
 * stages it once its signature holds. run_update_checks times the rounds; each goes through
 * check_and_report, which records a failure, to check_for_update, which does the work. There
 * read_release reduces a feed body to a version and a download entry, and DownloadSink writes and
 * hashes the download into a PartialFile. That file gets its final name only after
 * verify_signature accepts the digest; on an earlier return its destructor unlinks it. The outcome
 * is kept in the Updates handle.
 */
#include "morvane/updates/check.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "morvane/eas/http.hpp"
#include "morvane/model/datetime.hpp"
#include "morvane/model/json.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/updates/minisign.hpp"
#include "morvane/updates/semver.hpp"

namespace morvane::updates {

namespace asio = boost::asio;
using runtime::TraceLevel;

// The release description the endpoint answers with.
struct ReleaseFeed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // A feed describes the download either here, as an object keyed by target, or in the top-level
  // `url` and `signature`. All three are optional at this level, so read_release decides whether a
  // description is complete.
  std::optional<model::json::Value> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// Filled from either form of the feed, so the code after read_release need not know which one was
// used.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

}  // namespace morvane::updates

namespace morvane::model {
// A specialisation has to stand in the namespace of its primary template, hence the closed and
// reopened namespaces. Each line ties a key to a member, so a new feed field needs both.
template <>
struct Describe<updates::ReleaseFeed> {
  static constexpr std::string_view name = "ReleaseFeed";
  static constexpr auto fields = std::tuple{
      field("version", &updates::ReleaseFeed::version),
      field("notes", &updates::ReleaseFeed::notes),
      field("pub_date", &updates::ReleaseFeed::pub_date),
      field("platforms", &updates::ReleaseFeed::platforms),
      field("url", &updates::ReleaseFeed::url),
      field("signature", &updates::ReleaseFeed::signature),
  };
};
template <>
struct Describe<updates::PlatformEntry> {
  static constexpr std::string_view name = "PlatformEntry";
  static constexpr auto fields = std::tuple{
      field("url", &updates::PlatformEntry::url),
      field("signature", &updates::PlatformEntry::signature),
  };
};
}  // namespace morvane::model

namespace morvane::updates {

namespace {

constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// Escapes control characters, non-ASCII bytes and `+`, and copies the rest. The plus matters
// because build metadata uses it and servers commonly read a bare one in a query as a space:
// `1.2.0+7` becomes `1.2.0%2B7`.
std::string percent_encode_version(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7F || c >= 0x80 || c == '+') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at each position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

UpdateFailure http_failure(const eas::HttpError& e) {
  UpdateFailure f;
  f.kind = UpdateFailure::Kind::Http;
  f.text = e.text;
  f.timed_out = e.kind == eas::HttpError::Kind::Timeout;
  f.no_connection = e.kind == eas::HttpError::Kind::Connect || e.kind == eas::HttpError::Kind::Untrusted;
  // A request that could not be built never reached the network, so it is not reported as an Http
  // failure.
  if (e.kind == eas::HttpError::Kind::Build) f.kind = UpdateFailure::Kind::Other;
  return f;
}

// An absolute https URL, or the failure that refuses it.
std::expected<void, UpdateFailure> require_https(std::string_view url, std::string_view insecure_text) {
  // Only an address with a scheme parses, so a relative or empty one fails with the parser's
  // message rather than `insecure_text`.
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::unexpected(UpdateFailure::other(parsed.error().message()));
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https") return std::unexpected(UpdateFailure::other(std::string(insecure_text)));
  return {};
}

std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

struct Release {
  Version version;
  std::optional<std::string> notes;
  PlatformEntry entry;
};

// The release of a 2xx body, or why it is unreadable or has no entry for this platform.
std::expected<Release, UpdateFailure> read_release(std::string_view body, std::string_view target) {
  auto feed = model::json::from_text<ReleaseFeed>(body);
  if (!feed) return std::unexpected(UpdateFailure::feed(feed.error().message));
  // Version and date are checked before the platform, so a malformed description counts as a feed
  // failure even when it also lacks this target.
  auto version = parse_version(feed->version);
  if (!version) return std::unexpected(UpdateFailure::feed("the release version is not a semantic version"));
  // A missing date is accepted, but one that does not parse rejects the whole description,
  // although the value goes no further.
  if (feed->pub_date && !model::parse_datetime_digits(*feed->pub_date)) {
    return std::unexpected(UpdateFailure::feed("the release's pub_date is not a date"));
  }
  Release r{std::move(*version), std::move(feed->notes), {}};
  // When `platforms` is present it alone decides: a top-level `url` is no fallback for a target
  // missing from it. That case is a platform failure, kept apart from an unreadable feed.
  if (feed->platforms) {
    if (!feed->platforms->is_object()) return std::unexpected(UpdateFailure::feed("`platforms` is not an object"));
    auto it = feed->platforms->find(std::string(target));
    if (it == feed->platforms->end()) {
      return std::unexpected(UpdateFailure::platform(
          fmt::format("the platform `{}` was not found in the response `platforms` object", target)));
    }
    auto entry = model::json::from_value<PlatformEntry>(*it);
    if (!entry) return std::unexpected(UpdateFailure::feed(entry.error().message));
    r.entry = std::move(*entry);
  } else {
    if (!feed->url) return std::unexpected(UpdateFailure::feed("the `url` field was not set on the updater response"));
    if (!feed->signature) {
      return std::unexpected(UpdateFailure::feed("the `signature` field was not set on the updater response"));
    }
    r.entry = {std::move(*feed->url), std::move(*feed->signature)};
  }
  return r;
}

// The private file a download is written to; removed unless kept.
class PartialFile {
 public:
  static std::expected<PartialFile, std::string> create(const std::filesystem::path& dir) {
    // The file is made in `dir` itself because rename cannot cross file systems. mkostemp
    // overwrites the X's in place, so `tmpl` holds the real path afterwards.
    std::string tmpl = (dir / ".download-XXXXXX").string();
    // mkostemp opens with O_CREAT | O_EXCL (never through a link) and mode 0600.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("creating a file in {}: {}", dir.string(), std::strerror(errno)));
    return PartialFile(fd, tmpl);
  }
  // The exchange leaves -1 behind, so the moved-from object's destructor does not close the
  // descriptor that the new owner uses.
  PartialFile(PartialFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    // An empty path marks a committed file; otherwise the partial download is removed on the way
    // out.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

  // fsync, rename to `to`, fsync of the folder; the file is then kept.
  std::expected<void, std::string> commit(const std::filesystem::path& to) {
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    if (::fsync(fd_) != 0) return std::unexpected(fmt::format("writing {}: {}", to.string(), std::strerror(errno)));
    if (::rename(path_.c_str(), to.c_str()) != 0) {
      return std::unexpected(fmt::format("renaming to {}: {}", to.string(), std::strerror(errno)));
    }
    path_.clear();
    // Flushing the folder makes the new directory entry itself durable. This is best effort: the
    // rename has already succeeded, so a folder that cannot be opened does not fail the commit.
    const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

 private:
  PartialFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// The pool is held by value and so outlives the awaited work. Anything `f` captures by reference
// must live until the await returns. Without a pool `f` runs on the awaiting thread and blocks it.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> blocking_or_inline(std::shared_ptr<runtime::BlockingPool> pool, F f) {
  if (pool) co_return co_await runtime::run_blocking(*pool, std::move(f));
  co_return f();
}

// Writes and hashes the download as it arrives, each batch on the blocking pool (inline
// without one), one batch at a time. The first failure is kept for the check's answer.
class DownloadSink final : public eas::AnswerSink {
 public:
  // `fd` is borrowed and not closed here, so the PartialFile must stay alive until the last write
  // is done.
  DownloadSink(std::shared_ptr<runtime::BlockingPool> blocking, int fd, std::uint64_t max)
      : blocking_(std::move(blocking)), fd_(fd), max_(max) {}

  std::optional<std::string> failure;
  // Grows only after a whole batch has been written, so the limit test in write() adds finished
  // batches to the one at hand.
  std::uint64_t written = 0;
  FileDigest digest;

  // Refuses an oversized download by its declared length. A number too big for 64 bits counts as
  // too large, while a missing or non-numeric length passes and leaves the limit to write().
  std::expected<void, std::string> begin(const eas::HttpResponse& head) override {
    if (auto len = head.header("Content-Length")) {
      std::uint64_t n = 0;
      auto r = std::from_chars(len->data(), len->data() + len->size(), n);
      if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && n > max_)) return fail(too_large());
    }
    return {};
  }

  asio::awaitable<std::expected<void, std::string>> write(std::shared_ptr<const eas::Bytes> batch) override {
    // The declared length may be absent or wrong, so the limit is applied to each batch too: with
    // a maximum of 100 and 90 written, 10 more bytes pass and 11 are refused before any of them is
    // written.
    if (written + batch->size() > max_) co_return fail(too_large());
    // The shared batch is captured to keep its bytes alive on the pool. `this` is a bare pointer,
    // so the sink must outlive the awaited work.
    auto work = [this, batch]() -> std::expected<void, std::string> {
      digest.update(*batch);
      for (std::size_t off = 0; off < batch->size();) {
        // write(2) may take fewer bytes than offered, so the loop goes on from `off`. EINTR means
        // nothing was written, and the call is repeated.
        const ssize_t n = ::write(fd_, batch->data() + off, batch->size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fmt::format("writing the update: {}", std::strerror(errno)));
        }
        off += static_cast<std::size_t>(n);
      }
      return {};
    };
    auto done = co_await blocking_or_inline(blocking_, std::move(work));
    if (!done) co_return fail(std::move(done.error()));
    written += batch->size();
    co_return done;
  }

 private:
  std::string too_large() const { return fmt::format("the update is larger than {} bytes", max_); }
  std::expected<void, std::string> fail(std::string text) {
    if (!failure) failure = text;
    return std::unexpected(std::move(text));
  }

  std::shared_ptr<runtime::BlockingPool> blocking_;
  int fd_;
  std::uint64_t max_;
};

}  // namespace

// Fills each place-holder in its plain form and in the percent-encoded form of an address that was
// escaped already. For version `1.2.0`, `/u/{{current_version}}` and
// `/u/%7B%7Bcurrent_version%7D%7D` both become `/u/1.2.0`.
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version, std::string_view target) {
  std::string out(endpoint);
  const std::string version = percent_encode_version(current_version);
  const std::pair<std::string_view, std::string_view> holders[] = {
      {"current_version", version}, {"target", target}, {"arch", kArch}, {"bundle_type", kBundleType}};
  for (const auto& [name, value] : holders) {
    // A doubled brace in a format string is one literal brace, so the name `target` gives
    // `{{target}}` here.
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return out;
}

// Success covers three endings: up to date, an announcement that was declined, and a staged file;
// the state in `u` tells them apart. Failures are returned without being recorded.
asio::awaitable<std::expected<void, UpdateFailure>> check_for_update(Updates u, CheckEnv env) {
  const UpdateSettings& settings = u.settings();
  std::vector<std::string> endpoints = settings.endpoints;
  if (const auto& over = u.endpoint_override(); over) endpoints = {*over};
  // Checked as they will be asked for, with the place-holders filled.
  for (std::string& e : endpoints) {
    e = fill_endpoint(e, u.current_version(), u.target());
    // A single endpoint that is refused fails the whole check before any request is sent, even if
    // the others are usable.
    if (auto ok = require_https(e, kInsecureEndpoint); !ok) co_return std::unexpected(ok.error());
  }
  // Parsing the key this early stops the check on an unusable or revoked key before anything is
  // fetched.
  auto key = parse_public_key(settings.pubkey);
  if (!key) co_return std::unexpected(UpdateFailure::other(key.error()));
  auto current = parse_version(u.current_version());
  if (!current) co_return std::unexpected(UpdateFailure::other("the program's version is not a semantic version"));

  eas::HttpSettings hs;
  hs.user_agent = env.user_agent;
  hs.timeout = env.timeout;
  hs.extra_ca_pem = env.extra_ca_pem;
  hs.max_body = env.max_feed;
  // The client is given the rule as well, because require_https sees only the address asked for
  // and not where a redirect leads.
  hs.https_only = true;
  hs.max_redirects = 5;
  auto client = eas::HttpClient::create(env.executor, hs);
  if (!client) co_return std::unexpected(UpdateFailure::other(client.error().to_string()));

  // The feed: the first endpoint with a readable description wins.
  std::optional<Release> release;
  // Each failure overwrites the one before: if the first endpoint times out and the second sends
  // unreadable JSON, the feed failure is reported.
  std::optional<UpdateFailure> remembered;
  bool no_update = false;
  for (const std::string& endpoint : endpoints) {
    eas::HttpRequest req;
    req.url = endpoint;
    req.headers.push_back({"Accept", "application/json"});
    auto resp = co_await (*client)->send(std::move(req));
    if (!resp) {
      // A feed beyond its cap is no readable description.
      remembered = resp.error().kind == eas::HttpError::Kind::TooLarge ? UpdateFailure::feed(resp.error().text)
                                                                       : http_failure(resp.error());
      continue;
    }
    // 204 is a definite answer that there is no update, so the remaining endpoints are not asked.
    if (resp->status == 204) {
      no_update = true;
      break;
    }
    // Other statuses leave `remembered` alone, so if every endpoint answers 404 the general "no
    // release description was found" is returned.
    if (resp->status < 200 || resp->status > 299) continue;
    std::string_view body(reinterpret_cast<const char*>(resp->body.data()), resp->body.size());
    auto r = read_release(body, u.target());
    if (!r) {
      remembered = std::move(r.error());
      continue;
    }
    release = std::move(*r);
    break;
  }
  if (!no_update && !release) {
    co_return std::unexpected(remembered ? std::move(*remembered)
                                         : UpdateFailure::feed("no release description was found"));
  }
  // `no_update` has to be tested first, since `release` is empty in that case. Only a strictly
  // greater version goes on: a program at 1.5.0 treats 1.4.0 and 1.5.0 alike as up to date, so a
  // feed cannot cause a downgrade.
  if (no_update || compare_versions(release->version, *current) != std::strong_ordering::greater) {
    runtime::trace(TraceLevel::Info, kTraceTarget, "updates: up to date");
    u.set_up_to_date();
    co_return std::expected<void, UpdateFailure>{};
  }

  // The parsed version's text, not the feed's raw string, serves the announcement, the signed
  // field and the file name, so the three agree.
  const std::string version = release->version.text();
  runtime::trace(TraceLevel::Info, kTraceTarget, "updates: new version announced",
                 {{"version", version}, {"url", release->entry.url}});
  if (!u.announce(version)) co_return std::expected<void, UpdateFailure>{};

  // The download, streamed into a private file and hashed as it arrives.
  if (auto ok = require_https(release->entry.url, "the update's download address must use `https`"); !ok) {
    co_return std::unexpected(ok.error());
  }
  // Parsed before the folder is made and the download begins, so a malformed signature costs no
  // transfer.
  auto signature = parse_signature(release->entry.signature);
  if (!signature) co_return std::unexpected(UpdateFailure::signature(signature.error()));
  if (auto made = u.create_cache_dir(); !made) co_return std::unexpected(UpdateFailure::other(made.error()));
  // Coroutine arguments are named locals: GCC 12 may destroy temporaries inside co_await twice.
  auto create = [&] { return PartialFile::create(u.cache_dir()); };
  auto partial = co_await blocking_or_inline(env.blocking, std::move(create));
  if (!partial) co_return std::unexpected(UpdateFailure::other(partial.error()));

  // Shared with the request, because `failure` and `digest` are read from it after the send. It is
  // declared after `partial`, whose descriptor it borrows, and so is released by this frame first.
  auto sink = std::make_shared<DownloadSink>(env.blocking, partial->fd(), env.max_download);
  eas::HttpRequest get;
  get.url = release->entry.url;
  get.headers.push_back({"Accept", "application/octet-stream"});
  get.answer_writer = sink;
  auto resp = co_await (*client)->send(std::move(get));
  // The sink's failure is looked at before the client's, so a full disk or an oversized download
  // is reported as such.
  if (sink->failure) co_return std::unexpected(UpdateFailure::other(*sink->failure));
  if (!resp) co_return std::unexpected(http_failure(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    co_return std::unexpected(UpdateFailure::other(
        fmt::format("`Download request failed with status: {} {}`", resp->status, reason_phrase(resp->status))));
  }
  const Digest digest = sink->digest.finish();
  std::optional<SignedFor> signed_for;
  const std::string file_name = download_file_name(release->entry.url);
  // Ties the signature to this version, file name and target, so that an older release with a
  // genuine signature cannot pass for the announced one.
  if (settings.require_signed_version) signed_for = SignedFor{version, file_name, u.target()};
  if (auto ok = verify_signature(*key, *signature, digest, signed_for); !ok) {
    co_return std::unexpected(UpdateFailure::signature(ok.error()));
  }

  // Version `1.5.0` is stored as `1.5.0.update`, and the rename replaces an earlier file of that
  // name.
  const std::filesystem::path file = u.cache_dir() / (version + ".update");
  auto commit = [&] { return partial->commit(file); };
  auto committed = co_await blocking_or_inline(env.blocking, std::move(commit));
  if (!committed) co_return std::unexpected(UpdateFailure::other(committed.error()));
  runtime::trace(TraceLevel::Info, kTraceTarget, "updates: downloaded and verified",
                 {{"version", version}, {"file", file.string()}});
  u.set_ready(StagedUpdate{version, release->notes, release->entry.url, release->entry.signature, file});
  co_return std::expected<void, UpdateFailure>{};
}

// When begin_check declines, no check is run and the caller gets the current snapshot. A failed
// check is logged and stored in the state instead of being returned as an error.
asio::awaitable<UpdateStatus> check_and_report(Updates u, CheckEnv env) {
  if (!u.begin_check()) co_return u.snapshot();
  Updates copy = u.clone();
  auto r = co_await check_for_update(std::move(copy), std::move(env));
  if (!r) {
    runtime::trace(TraceLevel::Warn, kTraceTarget,
                   "updates: check failed; retrying at the next interval",
                   {{"error", r.error().text}});
    u.set_failed(update_error_text(r.error()));
  }
  co_return u.snapshot();
}

namespace {

// Uses the steady clock, which changes to the system time do not move. Its sleep_until does not
// return false, so it gives run_update_checks no reason to stop.
class SteadyClock : public CheckClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }
};

}  // namespace

std::shared_ptr<CheckClock> steady_check_clock() { return std::make_shared<SteadyClock>(); }

asio::awaitable<void> run_update_checks(std::function<asio::awaitable<void>()> check,
                                        std::shared_ptr<CheckClock> clock) {
  auto deadline = clock->now() + kFirstCheckDelay;
  for (;;) {
    if (!co_await clock->sleep_until(deadline)) co_return;
    co_await check();
    // Counted from the end of a check, so checks do not overlap and a slow one delays the next:
    // with an interval of 60 minutes and a check of 5, starts lie 65 minutes apart.
    deadline = clock->now() + kCheckInterval;
  }
}

void start_checks(Updates u, CheckEnv env) {
  auto status = u.snapshot();
  if (status.state == "disabled") {
    runtime::trace(TraceLevel::Info, kTraceTarget, "updates: automatic checks are off",
                   {{"status", status.serialize()}});
    return;
  }
  auto ex = env.executor;
  // A lambda coroutine reads its captures from the closure, not from its own frame. The closure
  // must therefore outlive each call, which holds because run_update_checks keeps it by value and
  // awaits every check.
  auto check = [u, env]() -> asio::awaitable<void> {
    Updates copy = u.clone();
    (void)co_await check_and_report(std::move(copy), env);
  };
  // Detached, so this function returns at once and nothing waits for the loop.
  asio::co_spawn(ex, run_update_checks(std::move(check), steady_check_clock()), asio::detached);
}

}  // namespace morvane::updates
