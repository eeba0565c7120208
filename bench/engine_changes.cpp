// Changing 1,000 messages of one IMAP folder through the engine's operations (marking them
// read or unread, moving them between two folders) against Python's imaplib sending the same
// UID STORE and UID MOVE over the same set, both on one private dovecot on loopback in the same
// run. Each side keeps its logged-in connection between rounds; each uses its own user.
//
// Our connection has QRESYNC enabled, so dovecot answers each UID STORE with one untagged
// FETCH (UID MODSEQ) per message; a second imaplib peer enables QRESYNC too, to show that cost.
//
// Then a search over two accounts: the time from the search call to the first server batch
// (the local part finds nothing: the word sits past the part of the body a sync fetches),
// against imaplib running EXAMINE and UID SEARCH on both accounts one after the other.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <memory>
#include <string>

#include "morvane/backend/search_stream.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "dovecot_harness.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "ratio.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using imap::testing::DovecotServer;
using model::FolderKind;

constexpr std::uint32_t kMessages = 1000;
constexpr const char* kPassword = "bench-password";
// The two accounts searched, each with kFindMessages messages; every other one carries kWord.
constexpr std::uint32_t kFindMessages = 400;
constexpr const char* kWord = "quillwort";
constexpr std::array<const char*, 2> kFindUsers = {"find1", "find2"};

std::string message(std::uint32_t i) {
  return fmt::format(
      "From: <s{0}@example.com>\r\nTo: ours@example.com\r\nSubject: Message {0}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <m{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nBody of message {0}.\r\n",
      i);
}

// A message of a searched account: the word (in every other one) comes after more text than
// the sync fetches of a body, so only the server finds it.
std::string find_message(std::uint32_t i) {
  std::string body;
  for (int line = 0; line < 60; ++line) body += fmt::format("Line {} of the long body of message {}.\r\n", line, i);
  if (i % 2 == 0) body += fmt::format("The {} grows here.\r\n", kWord);
  return fmt::format(
      "From: <s{0}@example.com>\r\nTo: ours@example.com\r\nSubject: Report {0}\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <f{0}@example.com>\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{1}",
      i, body);
}

// The peer: imaplib on its own connection, one command per line read from standard input
// ("seen", "unseen", "move"), "ok" or the error written back. With a fifth argument
// "qresync" it sends ENABLE QRESYNC first, as our connection does.
constexpr const char* kPeer = R"(
import imaplib, ssl, sys
port, user, password, ca = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
m = imaplib.IMAP4_SSL('127.0.0.1', int(port), ssl_context=ctx)
m.login(user, password)
if sys.argv[5:] == ['qresync']:
    typ, _ = m.enable('QRESYNC')
    if typ != 'OK':
        raise SystemExit('ENABLE QRESYNC refused')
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

// The search peer: one logged-in connection per account; for each line "search", EXAMINE INBOX
// and UID SEARCH CHARSET UTF-8 TEXT on each account in turn, then "ok <hits>" written back.
constexpr const char* kSearchPeer = R"(
import imaplib, ssl, sys
port, password, ca, word, users = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
ctx = ssl.create_default_context(cafile=ca)
ctx.check_hostname = False
conns = []
for user in users:
    m = imaplib.IMAP4_SSL('127.0.0.1', int(port), ssl_context=ctx)
    m.login(user, password)
    conns.append(m)
for line in sys.stdin:
    try:
        hits = 0
        for m in conns:
            typ, _ = m.select('INBOX', readonly=True)
            if typ != 'OK':
                raise Exception('EXAMINE refused')
            typ, data = m.uid('SEARCH', 'CHARSET', 'UTF-8', 'TEXT', word)
            if typ != 'OK':
                raise Exception('SEARCH refused')
            hits += len(data[0].split())
        print('ok %d' % hits, flush=True)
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

template <class T>
T run_on(engine::Engine& e, asio::awaitable<T> op) {
  return asio::co_spawn(e.lanes().executor(engine::lane::interactive), std::move(op), asio::use_future).get();
}

// An engine over its own data directory whose accounts reach `server` over IMAP only (the
// ActiveSync address is a closed port).
struct EngineSetUp {
  std::shared_ptr<engine::Engine> engine;
  std::vector<std::int64_t> accounts;
  std::string error;

  EngineSetUp(const fs::path& data, const DovecotServer& server, const std::vector<std::string>& users) {
    fs::create_directories(data);
    auto db = store::AppDb::open(data);
    if (!db) {
      error = db.error().message;
      return;
    }
    auto secrets = std::make_shared<engine::MemorySecrets>();
    for (const auto& user : users) {
      model::Account a;
      a.email = user + "@example.com";
      a.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
      model::ImapSettings imap;
      imap.enabled = true;
      imap.host = "127.0.0.1";
      imap.port = server.port();
      imap.username = user;
      imap.tls_pin_sha256 = server.leaf().sha256_hex;
      a.imap = imap;
      auto id = (*db)->add_account(a, std::nullopt);
      if (!id) {
        error = id.error().message;
        return;
      }
      if (!secrets->set(*id, kPassword)) {
        error = "secrets";
        return;
      }
      accounts.push_back(*id);
    }
    db->reset();
    engine::EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    c.secrets = secrets;
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) {
      error = e.error().message;
      return;
    }
    engine = *e;
  }
};

// Creates Inbox and Archive in the account's store and brings both in step with their
// mailboxes; their folder ids.
model::Result<std::array<std::int64_t, 2>> sync_folders(engine::Engine& e, engine::AccountRuntime& rt) {
  auto folders = store::write_upsert_folders(*rt.store, {{"1", "Inbox", "0", 2, FolderKind::Inbox},
                                                         {"2", "Archive", "0", 12, FolderKind::User}});
  if (!folders) return model::fail(folders.error());
  for (auto f : *folders) {
    auto r = run_on(e, [&]() -> asio::awaitable<model::Result<engine::ImapSyncOutcome>> {
      auto g = co_await engine::open_session(*rt.imap, engine::SessionKind::Sync);
      if (!g) co_return model::fail(g.error());
      auto state = store::sync_state(*rt.store, f);
      if (!state) co_return model::fail(state.error());
      auto cursor = engine::read_imap_cursor(state->cursor);
      auto mailbox = engine::mailbox_for_folder(*rt.imap, *rt.store, f);
      if (!mailbox) co_return model::fail(mailbox.error());
      co_return co_await engine::sync_imap_folder(g->client(), cursor, *mailbox, *rt.store, f, *state, 0, 50,
                                                  e.lanes());
    }());
    if (!r) return model::fail(r.error());
    auto st = store::sync_state(*rt.store, f);
    if (!st || !st->cursor || !st->cursor->starts_with("imap:"))
      return model::fail(model::AppError::make(model::ErrorKind::Server, fmt::format("folder {} has no IMAP cursor", f)));
  }
  return std::array<std::int64_t, 2>{(*folders)[0], (*folders)[1]};
}

struct Rig {
  morvane::testing::TempDir dir{"morvane-bench-changes"};
  std::unique_ptr<DovecotServer> server;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;
  std::vector<std::int64_t> ids;
  std::int64_t inbox = 0, archive = 0;
  std::unique_ptr<Peer> peer, qresync_peer, search_peer;
  // The search's own engine, with the two searched accounts, and the Inbox both name.
  std::shared_ptr<engine::Engine> finder;
  std::int64_t find_inbox = 0;
  std::string error;

  template <class T>
  T run(asio::awaitable<T> op) {
    return run_on(*engine, std::move(op));
  }

  Rig() {
    std::vector<imap::testing::DovecotUser> users{{"ours", kPassword}, {"peer", kPassword}, {"peerq", kPassword}};
    for (const char* user : kFindUsers) users.push_back({user, kPassword});
    server = DovecotServer::start(users, &error);
    if (!server) return;
    for (const char* user : {"ours", "peer", "peerq"}) {
      for (std::uint32_t i = 1; i <= kMessages; ++i) server->add_message(user, i, message(i));
      server->doveadm(fmt::format("mailbox create -u {} Archive", user));
    }
    for (const char* user : kFindUsers) {
      for (std::uint32_t i = 1; i <= kFindMessages; ++i) server->add_message(user, i, find_message(i));
      server->doveadm(fmt::format("mailbox create -u {} Archive", user));
    }
    if (!(set_up_engine() && set_up_finder() && set_up_peers())) server.reset();
  }

  bool set_up_engine() {
    EngineSetUp s(dir.path() / "data", *server, {"ours"});
    if (!s.engine) return fail(s.error);
    engine = s.engine;
    rt = engine->runtime(s.accounts[0]).value();
    auto folders = sync_folders(*engine, *rt);
    if (!folders) return fail(folders.error().message);
    inbox = (*folders)[0];
    archive = (*folders)[1];
    // Newest first, as a list selection gives them.
    for (std::uint32_t uid = kMessages; uid >= 1; --uid) {
      auto id = store::message_id_by_server_id(*rt->store, inbox, std::to_string(uid));
      if (!id || !*id) return fail("message row missing");
      ids.push_back(**id);
    }
    return true;
  }

  bool set_up_finder() {
    EngineSetUp s(dir.path() / "find", *server, {kFindUsers.begin(), kFindUsers.end()});
    if (!s.engine) return fail(s.error);
    finder = s.engine;
    // A search over every account names no account; each account's server search then takes
    // the query's folder in its own store, so both Inboxes must carry the same id.
    for (auto account : s.accounts) {
      auto folders = sync_folders(*finder, *finder->runtime(account).value());
      if (!folders) return fail(folders.error().message);
      if (find_inbox != 0 && (*folders)[0] != find_inbox) return fail("the two Inboxes have different ids");
      find_inbox = (*folders)[0];
    }
    return true;
  }

  bool set_up_peers() {
    const fs::path ca = dir.path() / "ca.pem";
    std::FILE* f = std::fopen(ca.c_str(), "w");
    if (!f) return fail("ca file");
    std::fputs(server->ca().cert_pem.c_str(), f);
    std::fclose(f);
    const std::string port = std::to_string(server->port());
    peer = std::make_unique<Peer>();
    qresync_peer = std::make_unique<Peer>();
    search_peer = std::make_unique<Peer>();
    if (!peer->start({"python3", "-c", kPeer, port, "peer", kPassword, ca.string()}) ||
        !qresync_peer->start({"python3", "-c", kPeer, port, "peerq", kPassword, ca.string(), "qresync"}))
      return fail("python3 did not start");
    std::vector<std::string> search_args{"python3", "-c", kSearchPeer, port, kPassword, ca.string(), kWord};
    search_args.insert(search_args.end(), kFindUsers.begin(), kFindUsers.end());
    if (!search_peer->start(search_args)) return fail("python3 did not start");
    if (auto a = peer->ask("unseen"); a != "ok") return fail("imaplib: " + a);
    if (auto a = qresync_peer->ask("unseen"); a != "ok") return fail("imaplib with QRESYNC: " + a);
    const std::string hits = fmt::format("ok {}", kFindUsers.size() * (kFindMessages / 2));
    if (auto a = search_peer->ask("search"); a != hits) return fail("imaplib search: " + a + ", not " + hits);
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

// `peer` is the plain imaplib one or the one that enabled QRESYNC.
void BM_SetFlags_Imaplib(benchmark::State& state, std::unique_ptr<Peer> Rig::*peer) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  bool read = true;
  for (auto _ : state) {
    if (auto a = (r.*peer)->ask(read ? "seen" : "unseen"); a != "ok") return state.SkipWithError(a.c_str());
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

// One search over both accounts: the time from the call to the first batch that carries hits,
// which must be a server batch of one account's newest 100. The rest of the search is read to
// its end outside the timing, so each round starts with both sessions idle.
struct FirstBatch {
  double seconds = 0;
  std::string error;
};

asio::awaitable<FirstBatch> first_server_batch(engine::Engine& e, model::SearchQuery q) {
  using clock = std::chrono::steady_clock;
  FirstBatch out;
  const auto start = clock::now();
  auto stream = co_await e.search(std::move(q));
  if (!stream) {
    out.error = stream.error().message;
    co_return out;
  }
  bool timed = false, done = false;
  while (auto batch = co_await stream->batches.recv()) {
    done = batch->done;
    if (timed || batch->items.empty()) continue;
    out.seconds = std::chrono::duration<double>(clock::now() - start).count();
    timed = true;
    if (batch->source != model::SearchSource::Server) out.error = "the local part found hits";
    else if (batch->items.size() != 100) out.error = fmt::format("first server batch has {} hits", batch->items.size());
  }
  if (out.error.empty() && !timed) out.error = "no server batch";
  if (out.error.empty() && !done) out.error = "no final batch";
  co_return out;
}

void BM_SearchFirstServerBatch_Ours(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  model::SearchQuery q;
  q.text = kWord;
  q.folder_id = r.find_inbox;
  q.limit = 100;
  q.server = true;
  for (auto _ : state) {
    ++q.request_id;
    auto got = run_on(*r.finder, first_server_batch(*r.finder, q));
    if (!got.error.empty()) return state.SkipWithError(got.error.c_str());
    state.SetIterationTime(got.seconds);
  }
}

void BM_SearchFirstServerBatch_Imaplib(benchmark::State& state) {
  Rig& r = rig();
  if (!r.server) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    if (auto a = r.search_peer->ask("search"); !a.starts_with("ok ")) return state.SkipWithError(a.c_str());
  }
}

}  // namespace

// Real time: most of it is dovecot's work, and the peer runs in its own process.
BENCHMARK_CAPTURE(BM_SetFlags_Imaplib, plain, &Rig::peer)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK_CAPTURE(BM_SetFlags_Imaplib, qresync, &Rig::qresync_peer)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_SetFlags_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Move_Imaplib)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Move_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SearchFirstServerBatch_Imaplib)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_SearchFirstServerBatch_Ours)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseManualTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  morvane::bench::compare("set-flags-vs-imaplib", "BM_SetFlags_Ours/min_time:2.000/real_time",
                          "BM_SetFlags_Imaplib/plain/min_time:2.000/real_time");
  morvane::bench::compare("set-flags-vs-imaplib-qresync", "BM_SetFlags_Ours/min_time:2.000/real_time",
                          "BM_SetFlags_Imaplib/qresync/min_time:2.000/real_time");
  morvane::bench::compare("move-vs-imaplib", "BM_Move_Ours/min_time:2.000/real_time",
                          "BM_Move_Imaplib/min_time:2.000/real_time");
  morvane::bench::compare("search-first-server-batch-vs-imaplib",
                          "BM_SearchFirstServerBatch_Ours/min_time:1.000/manual_time",
                          "BM_SearchFirstServerBatch_Imaplib/min_time:1.000/real_time");
  return true;
}();
}  // namespace
