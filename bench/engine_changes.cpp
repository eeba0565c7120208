// Changing 1,000 messages of one IMAP folder through the engine's operations (marking them
// read or unread, moving them between two folders) against Python's imaplib sending the same
// UID STORE and UID MOVE over the same set, both on one private dovecot on loopback in the same
// run. Each side keeps its logged-in connection between rounds; each uses its own user.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <string>

#include "dovecot_harness.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/imap_rows.hpp"
#include "morvane/engine/imap_sync.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using imap::testing::DovecotServer;
using model::FolderKind;

constexpr std::uint32_t kMessages = 1000;
constexpr const char* kPassword = "bench-password";

std::string message(std::uint32_t i) {
  return fmt::format(
      "From: <s{0}@example.com>\r\nTo: ours@example.com\r\nSubject: Message {0}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
      i);
}

// The peer: imaplib on its own connection, one command per line read from standard input
// ("seen", "unseen", "move"), "ok" or the error written back.
constexpr const char* kPeer = R"(
import imaplib, ssl, sys
port, user, password, ca = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
m = imaplib.IMAP4_SSL('127.0.0.1', int(port), ssl_context=ctx)
m.login(user, password)
def uids():
    typ, data = m.uid('SEARCH', None, 'ALL')
    return data[0].decode().split()
boxes = ['INBOX', 'Archive']
here = 0
m.select(boxes[here])
current = ','.join(reversed(uids()))
def expand(s):
    out = []
    for part in s.split(','):
        a, _, b = part.partition(':')
        out.extend(range(int(a), int(b or a) + 1))
    return out
for line in sys.stdin:
    cmd = line.strip()
    try:
        if cmd in ('seen', 'unseen'):
            typ, _ = m.uid('STORE', current, '+FLAGS.SILENT' if cmd == 'seen' else '-FLAGS.SILENT', '(\\Seen)')
        else:
            typ, _ = m.uid('MOVE', current, boxes[1 - here])
            code = m.response('COPYUID')[1]
            here = 1 - here
            m.select(boxes[here])
            old, new = code[0].decode().split()[1:3]
            mapping = dict(zip(expand(old), expand(new)))
            current = ','.join(str(mapping[int(u)]) for u in current.split(','))
        print('ok' if typ == 'OK' else 'failed', flush=True)
    except Exception as e:
        print('error ' + str(e).replace('\n', ' '), flush=True)
)";

struct Peer {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  bool start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return pid > 0 && to && from;
  }
  std::string ask(const char* command) {
    std::fprintf(to, "%s\n", command);
    std::fflush(to);
    char line[512];
    if (!std::fgets(line, sizeof line, from)) return "peer gone";
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  ~Peer() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

struct Rig {
  morvane::testing::TempDir dir{"morvane-bench-changes"};
  std::unique_ptr<DovecotServer> server;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;
  std::vector<std::int64_t> ids;
  std::int64_t inbox = 0, archive = 0;
  std::unique_ptr<Peer> peer;
  std::string error;

  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(engine->lanes().executor(engine::lane::interactive), std::move(op), asio::use_future).get();
  }

  Rig() {
    server = DovecotServer::start({{"ours", kPassword}, {"peer", kPassword}}, &error);
    if (!server) return;
    for (const char* user : {"ours", "peer"}) {
      for (std::uint32_t i = 1; i <= kMessages; ++i) server->add_message(user, i, message(i));
      server->doveadm(fmt::format("mailbox create -u {} Archive", user));
    }
    if (!(set_up_engine() && set_up_peer())) server.reset();
  }

  bool set_up_engine() {
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    auto db = store::AppDb::open(data);
    if (!db) return fail(db.error().message);
    model::Account a;
    a.email = "ours@example.com";
    a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
    model::ImapSettings imap;
    imap.enabled = true;
    imap.host = "127.0.0.1";
    imap.port = server->port();
    imap.username = "ours";
    imap.tls_pin_sha256 = server->leaf().sha256_hex;
    a.imap = imap;
    auto id = (*db)->add_account(a, std::nullopt);
    if (!id) return fail(id.error().message);
    db->reset();
    auto secrets = std::make_shared<engine::MemorySecrets>();
    if (!secrets->set(*id, kPassword)) return fail("secrets");
    engine::EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    c.secrets = secrets;
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) return fail(e.error().message);
    engine = *e;
    rt = engine->runtime(*id).value();
    auto folders = store::write_upsert_folders(*rt->store, {{"1", "Inbox", "0", 2, FolderKind::Inbox},
                                                            {"2", "Archive", "0", 12, FolderKind::User}});
    if (!folders) return fail(folders.error().message);
    inbox = (*folders)[0];
    archive = (*folders)[1];
    for (auto f : {inbox, archive}) {
      auto r = run([&]() -> asio::awaitable<model::Result<engine::ImapSyncOutcome>> {
        auto g = co_await engine::open_session(*rt->imap, engine::SessionKind::Sync);
        if (!g) co_return model::fail(g.error());
        auto state = store::sync_state(*rt->store, f);
        if (!state) co_return model::fail(state.error());
        auto cursor = engine::read_imap_cursor(state->cursor);
        auto mailbox = engine::mailbox_for_folder(*rt->imap, *rt->store, f);
        if (!mailbox) co_return model::fail(mailbox.error());
        co_return co_await engine::sync_imap_folder(g->client(), cursor, *mailbox, *rt->store, f, *state, 0, 50,
                                                    engine->lanes());
      }());
      if (!r) return fail(r.error().message);
    }
    for (auto f : {inbox, archive}) {
      auto st = store::sync_state(*rt->store, f);
      if (!st || !st->cursor || !st->cursor->starts_with("imap:"))
        return fail(fmt::format("folder {} has no IMAP cursor: {}", f, st && st->cursor ? *st->cursor : "none"));
    }
    // Newest first, as a list selection gives them.
    for (std::uint32_t uid = kMessages; uid >= 1; --uid) {
      auto id = store::message_id_by_server_id(*rt->store, inbox, std::to_string(uid));
      if (!id || !*id) return fail("message row missing");
      ids.push_back(**id);
    }
    return true;
  }

  bool set_up_peer() {
    const fs::path ca = dir.path() / "ca.pem";
    std::FILE* f = std::fopen(ca.c_str(), "w");
    if (!f) return fail("ca file");
    std::fputs(server->ca().cert_pem.c_str(), f);
    std::fclose(f);
    peer = std::make_unique<Peer>();
    if (!peer->start({"python3", "-c", kPeer, std::to_string(server->port()), "peer", kPassword, ca.string()}))
      return fail("python3 did not start");
    if (auto a = peer->ask("unseen"); a != "ok") return fail("imaplib: " + a);
    return true;
  }

  bool fail(std::string why) {
    error = std::move(why);
    return false;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

void BM_SetFlags_Ours(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  bool read = true;
  for (auto _ : state) {
    auto res = r.run(r.engine->messages_set_flags({r.rt->account_id, r.ids, read, std::nullopt}));
    if (!res) return state.SkipWithError(res.error().message.c_str());
    read = !read;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_SetFlags_Imaplib(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  bool read = true;
  for (auto _ : state) {
    if (auto a = r.peer->ask(read ? "seen" : "unseen"); a != "ok") return state.SkipWithError(a.c_str());
    read = !read;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_Move_Ours(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  bool to_archive = true;
  for (auto _ : state) {
    auto res = r.run(r.engine->messages_move({r.rt->account_id, r.ids, to_archive ? r.archive : r.inbox}));
    if (!res) return state.SkipWithError(res.error().message.c_str());
    to_archive = !to_archive;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_Move_Imaplib(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    if (auto a = r.peer->ask("move"); a != "ok") return state.SkipWithError(a.c_str());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

}  // namespace

// Real time: most of it is dovecot's work, and the peer runs in its own process.
BENCHMARK(BM_SetFlags_Imaplib)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SetFlags_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Move_Imaplib)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Move_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  morvane::bench::compare("set-flags-vs-imaplib", "BM_SetFlags_Ours/min_time:2.000/real_time",
                          "BM_SetFlags_Imaplib/min_time:2.000/real_time");
  morvane::bench::compare("move-vs-imaplib", "BM_Move_Ours/min_time:2.000/real_time",
                          "BM_Move_Imaplib/min_time:2.000/real_time");
  return true;
}();
}  // namespace
