// The IMAP folder synchronisation against the floor of the same work and against mbsync (isync)
// and offlineimap, all talking to the same private dovecot on loopback in the same run.
// - The first synchronisation of a 20,000-message INBOX to a complete message list (headers and
//   a preview into the account store), against the floor: a bare client issuing the same FETCH
//   commands over one connection and discarding the bytes.
// - The same, then every message whole into a Maildir (as the peers keep mail), against the
//   floor of that and against the peers, which fetch whole messages into a Maildir.
// - A pass over 50 unchanged folders (the sync runner's STATUS probes over a kept connection)
//   against the bare client's STATUS commands on a kept connection; and, against mbsync's run
//   that finds nothing to do (a new process and connection), the pass from a new connection.
// Our peak RSS is reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <fmt/format.h>


#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"

#include "bare_client.hpp"
#include "dovecot_harness.hpp"
#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync.hpp"
#include "imap_channel/imap_sync_task.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "sample_mail.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using namespace morvane::imap::testing;
using model::FolderKind;

constexpr std::uint32_t kMessages = 20000;
constexpr int kFolders = 50;
constexpr std::uint32_t kPerFolder = 20;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

// A realistic mail: multipart/alternative, quoted-printable text and an HTML part.
std::string message(std::uint32_t i) {
  return morvane::bench::sample_message(i, "\"Bench\" <bench@example.com>, \"Carol\" <carol@example.org>");
}

void write_owned(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  if (chown(p.c_str(), 65534, 65534) != 0) {
  }
}
void make_owned_dir(const fs::path& p) {
  fs::create_directories(p);
  if (chown(p.c_str(), 65534, 65534) != 0) {
  }
}

std::string folder_name(int i) { return fmt::format("F{:02}", i); }

using morvane::bench::status_kib;

// Runs a peer's command; on failure its output goes to standard error.
int run_quiet(const std::string& cmd) {
  const std::string out = (fs::temp_directory_path() / "morvane-bench-peer.log").string();
  const int rc = std::system((cmd + " >" + out + " 2>&1").c_str());
  if (rc != 0) {
    std::ifstream in(out);
    std::fprintf(stderr, "%s failed:\n%s\n", cmd.c_str(), std::string(std::istreambuf_iterator<char>(in), {}).c_str());
  }
  return rc;
}

struct Rig {
  std::unique_ptr<DovecotServer> server;
  fs::path work;
  fs::path ca;
  std::string error;
  std::shared_ptr<engine::Lanes> lanes;

  Rig() {
    // The peers check the certificate against a host name, never an address.
    server = DovecotServer::start({{kUser, kPassword}}, &error, {}, "IP:127.0.0.1,DNS:localhost");
    if (!server) return;
    for (std::uint32_t i = 1; i <= kMessages; ++i) server->add_message(kUser, i, message(i));
    // Maildir++ folders ".F00" … beside the INBOX.
    for (int f = 0; f < kFolders; ++f) {
      const fs::path dir = server->maildir(kUser) / ("." + folder_name(f));
      for (const char* sub : {"", "cur", "new", "tmp"}) make_owned_dir(dir / sub);
      for (std::uint32_t i = 1; i <= kPerFolder; ++i)
        write_owned(dir / "cur" / fmt::format("{}.m{:08}.bench:2,", 1700000000u + i, i), message(i));
    }
    work = server->dir() / "bench";
    fs::create_directories(work);
    ca = work / "ca.pem";
    std::ofstream(ca) << server->ca().cert_pem;
    auto l = engine::Lanes::build();
    if (!l) {
      error = l.error().message;
      server.reset();
      return;
    }
    lanes = *l;
  }

  // mbsync's configuration for the given patterns into `maildir`.
  fs::path mbsync_config(const std::string& name, const std::string& patterns, const fs::path& maildir) const {
    const fs::path conf = work / (name + ".mbsyncrc");
    std::ofstream(conf) << fmt::format(
        "IMAPAccount a\nHost localhost\nPort {}\nUser {}\nPass \"{}\"\nSSLType IMAPS\nCertificateFile {}\n\n"
        "IMAPStore far\nAccount a\n\n"
        "MaildirStore near\nPath {}/\nInbox {}/INBOX\nSubFolders Verbatim\n\n"
        "Channel c\nFar :far:\nNear :near:\nPatterns {}\nCreate Near\nSync Pull\nSyncState *\n",
        server->port(), kUser, kPassword, ca.string(), maildir.string(), maildir.string(), patterns);
    return conf;
  }
  fs::path offlineimap_config(const fs::path& maildir, const fs::path& meta) const {
    const fs::path conf = work / "offlineimaprc";
    std::ofstream(conf) << fmt::format(
        "[general]\naccounts = a\nmetadata = {}\n\n[Account a]\nlocalrepository = l\nremoterepository = r\n\n"
        "[Repository l]\ntype = Maildir\nlocalfolders = {}\n\n"
        "[Repository r]\ntype = IMAP\nremotehost = localhost\nremoteport = {}\nremoteuser = {}\nremotepass = {}\n"
        "ssl = yes\nsslcacertfile = {}\nfolderfilter = lambda f: f == 'INBOX'\n",
        meta.string(), maildir.string(), server->port(), kUser, kPassword, ca.string());
    return conf;
  }

  // A fresh account store with the INBOX and the 50 folders.
  std::shared_ptr<store::Store> fresh_store(const std::string& name, std::vector<std::int64_t>& ids) const {
    fs::remove_all(work / name);
    store::StoreOptions options;
    auto s = store::Store::open(1, work / name, options);
    if (!s) return nullptr;
    std::vector<store::FolderEntry> entries{{"inbox", "Inbox", "0", 2, FolderKind::Inbox}};
    for (int f = 0; f < kFolders; ++f) entries.push_back({folder_name(f), folder_name(f), "0", 12, FolderKind::User});
    auto r = store::write_upsert_folders(**s, entries);
    if (!r) return nullptr;
    ids = *r;
    return *s;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

using morvane::bench::backfill_sets;

bool bare_initial_sync(Rig& r, bool whole) {
  return morvane::bench::bare_initial_sync(*r.server, kUser, kPassword, kMessages, whole);
}
std::unique_ptr<morvane::bench::BareClient> bare_login(Rig& r) {
  return morvane::bench::bare_login(*r.server, kUser, kPassword);
}

// Every message of the selected INBOX whole into `maildir`'s cur/, newest first in the
// back-fill's chunks, through our client; each file written to tmp/, flushed to disk and moved
// into cur/, as mbsync does by default. False on an error.
bool download_whole(asio::io_context& io, engine::ImapChannel& channel, const fs::path& maildir, std::string& error) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  auto r = sync(io, [&]() -> asio::awaitable<model::Result<std::size_t>> {
    auto g = co_await engine::open_session(channel, engine::SessionKind::Sync);
    if (!g) co_return model::fail(g.error());
    imap::ImapClient& client = g->client();
    auto selected = co_await client.select("INBOX", true);
    if (!selected) co_return model::fail(selected.error());
    std::size_t saved = 0;
    for (const auto& set : backfill_sets(kMessages)) {
      auto tag = co_await client.send(fmt::format("UID FETCH {} (UID BODY.PEEK[])", set));
      if (!tag) co_return model::fail(tag.error());
      while (true) {
        auto item = co_await client.read_response(*tag);
        if (!item) co_return model::fail(item.error());
        if (auto* done = std::get_if<imap::Completion>(&*item)) {
          if (!done->ok) co_return model::fail(model::AppError::make(model::ErrorKind::Server, done->text));
          break;
        }
        const auto& line = std::get<imap::ResponseLine>(*item);
        const auto at = line.line.find("UID ");
        if (line.literals.empty() || at == std::string::npos) continue;
        const std::string uid = line.line.substr(at + 4, line.line.find_first_not_of("0123456789", at + 4) - at - 4);
        const std::string name = fmt::format("{}.u{}.bench", 1700000000, uid);
        const fs::path tmp = maildir / "tmp" / name;
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string& body = line.literals.front();
        const bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) &&
                        ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        if (ok) fs::rename(tmp, maildir / "cur" / (name + ":2,"), ec);
        if (!ok || ec) co_return model::fail(model::AppError::make(model::ErrorKind::Io, "maildir write " + tmp.string()));
        ++saved;
      }
    }
    co_return saved;
  }());
  if (!r) {
    error = r.error().message;
    return false;
  }
  if (*r != kMessages) {
    error = fmt::format("{} whole messages of {}", *r, kMessages);
    return false;
  }
  return true;
}

// Syncs one folder until back-fill is done; false on an error.
bool sync_whole(asio::io_context& io, engine::ImapChannel& channel, store::Store& store, std::int64_t folder,
                engine::Lanes& lanes, std::string& error) {
  for (bool pending = true; pending;) {
    auto r = sync(io, [&]() -> asio::awaitable<model::Result<engine::ImapSyncOutcome>> {
      auto g = co_await engine::open_session(channel, engine::SessionKind::Sync);
      if (!g) co_return model::fail(g.error());
      auto state = store::sync_state(store, folder);
      if (!state) co_return model::fail(state.error());
      auto cursor = engine::read_imap_cursor(state->cursor);
      auto mailbox = engine::mailbox_for_folder(channel, store, folder);
      if (!mailbox) co_return model::fail(mailbox.error());
      co_return co_await engine::sync_imap_folder(g->client(), cursor, *mailbox, store, folder, *state, 0, 20, lanes);
    }());
    if (!r) {
      error = r.error().message;
      return false;
    }
    pending = r->backfill_pending;
  }
  return true;
}

// Ours: the message list into the store; with `whole`, then every message whole into a Maildir
// over the same connection.
void initial_sync_ours(benchmark::State& state, bool whole) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path md = r.work / "ours-maildir";
    fs::remove_all(md);
    std::vector<std::int64_t> ids;
    auto store = r.fresh_store("ours-initial", ids);
    if (!store) return state.SkipWithError("store");
    store::SyncState st;
    st.sync_key = "imap";
    st.cursor = "imap:0:0:0:0";
    if (!store::write_save_sync_state(*store, ids[0], st)) return state.SkipWithError("state");
    asio::io_context io;
    engine::ImapChannel channel(r.server->config(kUser, kPassword));
    state.ResumeTiming();
    std::string error;
    if (!sync_whole(io, channel, *store, ids[0], *r.lanes, error)) return state.SkipWithError(error.c_str());
    if (whole && !download_whole(io, channel, md, error)) return state.SkipWithError(error.c_str());
    state.PauseTiming();
    auto n = store::message_ids_after(*store, ids[0], std::nullopt, UINT32_MAX);
    if (!n || n->size() != kMessages) return state.SkipWithError("incomplete message list");
    peak = std::max(peak, status_kib("VmHWM"));
    state.ResumeTiming();
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}
void BM_InitialSync_Ours(benchmark::State& state) { initial_sync_ours(state, false); }
void BM_InitialSyncWhole_Ours(benchmark::State& state) { initial_sync_ours(state, true); }

void initial_sync_floor(benchmark::State& state, bool whole) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    if (!bare_initial_sync(r, whole)) return state.SkipWithError("bare client: a command failed or fell short");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}
void BM_InitialSync_Floor(benchmark::State& state) { initial_sync_floor(state, false); }
void BM_InitialSyncWhole_Floor(benchmark::State& state) { initial_sync_floor(state, true); }

void BM_InitialSync_Mbsync(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path md = r.work / "mbsync-initial";
    fs::remove_all(md);
    fs::create_directories(md);
    const auto conf = r.mbsync_config("initial", "INBOX", md);
    state.ResumeTiming();
    if (run_quiet(fmt::format("mbsync -c {} c", conf.string())) != 0) return state.SkipWithError("mbsync failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_InitialSync_Offlineimap(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path md = r.work / "offlineimap-initial";
    const fs::path meta = r.work / "offlineimap-meta";
    fs::remove_all(md);
    fs::remove_all(meta);
    fs::create_directories(md);
    const auto conf = r.offlineimap_config(md, meta);
    state.ResumeTiming();
    if (run_quiet(fmt::format("offlineimap -c {} -o -u quiet", conf.string())) != 0)
      return state.SkipWithError("offlineimap failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

// Ours: the runner's pass over the 50 folders, on the kept connection or, with
// `new_connection`, on a new channel each time (connection, login and mailbox list included).
void unchanged_pass_ours(benchmark::State& state, bool new_connection) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  std::vector<std::int64_t> ids;
  auto store = r.fresh_store("ours-unchanged", ids);
  if (!store) return state.SkipWithError("store");
  asio::io_context io;
  auto channel = std::make_shared<engine::ImapChannel>(r.server->config(kUser, kPassword));
  std::string error;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    store::SyncState st;
    st.sync_key = "imap";
    st.cursor = "imap:0:0:0:0";
    if (!store::write_save_sync_state(*store, ids[i], st) || !sync_whole(io, *channel, *store, ids[i], *r.lanes, error))
      return state.SkipWithError(error.empty() ? "set-up" : error.c_str());
  }
  auto runner_on = [&](std::shared_ptr<engine::ImapChannel> c) {
    engine::ImapRunnerDeps deps;
    deps.account_id = 1;
    deps.store = store;
    deps.channel = std::move(c);
    deps.lanes = r.lanes;
    deps.emit = [](backend::CoreEvent) {};
    deps.folder_lock = [](std::int64_t) { return std::make_shared<runtime::AsyncMutex>(); };
    return std::make_unique<engine::ImapSyncRunner>(std::move(deps));
  };
  auto runner = runner_on(channel);
  // The INBOX is left to ActiveSync here (a real sync key), so the pass covers the 50 folders.
  store::SyncState eas;
  eas.sync_key = "123";
  if (!store::write_save_sync_state(*store, ids[0], eas)) return state.SkipWithError("state");
  if (sync(io, runner->pass(0)).failed) return state.SkipWithError("first pass failed");
  for (auto _ : state) {
    if (new_connection) {
      auto fresh = runner_on(std::make_shared<engine::ImapChannel>(r.server->config(kUser, kPassword)));
      if (sync(io, fresh->pass(0)).failed) return state.SkipWithError("pass failed");
      continue;
    }
    auto res = sync(io, runner->pass(0));
    if (res.failed) return state.SkipWithError("pass failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders);
}
void BM_UnchangedPass_Ours(benchmark::State& state) { unchanged_pass_ours(state, false); }
void BM_UnchangedPassNewConnection_Ours(benchmark::State& state) { unchanged_pass_ours(state, true); }

// The floor: the same STATUS command for each of the 50 folders on a kept connection.
void BM_UnchangedPass_Floor(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  auto c = bare_login(r);
  if (!c) return state.SkipWithError("bare client: login");
  for (auto _ : state) {
    for (int f = 0; f < kFolders; ++f) {
      if (!c->run(fmt::format("STATUS {} (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)", folder_name(f))))
        return state.SkipWithError("bare client: STATUS");
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders);
}

void BM_UnchangedPass_Mbsync(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  const fs::path md = r.work / "mbsync-folders";
  fs::remove_all(md);
  fs::create_directories(md);
  const auto conf = r.mbsync_config("folders", "F*", md);
  if (run_quiet(fmt::format("mbsync -c {} c", conf.string())) != 0) return state.SkipWithError("mbsync failed");
  for (auto _ : state) {
    if (run_quiet(fmt::format("mbsync -c {} c", conf.string())) != 0) return state.SkipWithError("mbsync failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFolders);
}

// An untimed first sync, so that dovecot's index and cache are built before any side is timed.
void BM_WarmUp(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    std::vector<std::int64_t> ids;
    auto store = r.fresh_store("warm-up-store", ids);
    if (!store) return state.SkipWithError("store");
    store::SyncState st;
    st.sync_key = "imap";
    st.cursor = "imap:0:0:0:0";
    if (!store::write_save_sync_state(*store, ids[0], st)) return state.SkipWithError("state");
    asio::io_context io;
    engine::ImapChannel channel(r.server->config(kUser, kPassword));
    std::string error;
    if (!sync_whole(io, channel, *store, ids[0], *r.lanes, error)) return state.SkipWithError(error.c_str());
  }
}

}  // namespace

BENCHMARK(BM_WarmUp)->Iterations(1)->Unit(benchmark::kMillisecond);
// Real time: most of it is spent waiting for dovecot or for the peers' own processes.
BENCHMARK(BM_InitialSync_Floor)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitialSync_Ours)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitialSyncWhole_Floor)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitialSyncWhole_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitialSync_Mbsync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InitialSync_Offlineimap)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedPass_Floor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnchangedPass_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnchangedPassNewConnection_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnchangedPass_Mbsync)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  using morvane::bench::compare;
  // Against the floor a ratio of 1 is the most there is: the share of the time that is the wire's.
  compare("imap-initial-sync-vs-floor", "BM_InitialSync_Ours/iterations:2/real_time",
          "BM_InitialSync_Floor/iterations:2/real_time");
  compare("imap-initial-sync-whole-messages-vs-floor", "BM_InitialSyncWhole_Ours/iterations:1/real_time",
          "BM_InitialSyncWhole_Floor/iterations:2/real_time");
  // The peers fetch whole messages into a Maildir: so does ours here, beside its message list.
  compare("imap-initial-sync-whole-messages-vs-mbsync", "BM_InitialSyncWhole_Ours/iterations:1/real_time",
          "BM_InitialSync_Mbsync/iterations:1/real_time");
  compare("imap-initial-sync-whole-messages-vs-offlineimap", "BM_InitialSyncWhole_Ours/iterations:1/real_time",
          "BM_InitialSync_Offlineimap/iterations:1/real_time");
  compare("imap-unchanged-pass-vs-floor", "BM_UnchangedPass_Ours/min_time:2.000/real_time",
          "BM_UnchangedPass_Floor/min_time:2.000/real_time");
  // mbsync starts a process and a connection each pass: ours from a new connection too.
  compare("imap-unchanged-pass-new-connection-vs-mbsync", "BM_UnchangedPassNewConnection_Ours/min_time:2.000/real_time",
          "BM_UnchangedPass_Mbsync/min_time:2.000/real_time");
  return true;
}();
}  // namespace
