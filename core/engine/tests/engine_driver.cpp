// A test-only program for the crash tests: starts the engine on MORVANE_DATA_DIR as the desktop
// program does, but with memory secrets seeded by the test, runs one task until its work is
// done and logs what it does, one line per step written straight to the file (a SIGKILL loses
// no line that was written). The tests kill it at random points and start it again.
//
//   engine_driver outbox
//     The account's outbox task until the outbox is empty. Logs "send {draft}" before a send,
//     "answered {draft}" after the server took it, "removed {draft}" once its row is gone, and
//     "done" at the end.
//
//   engine_driver eas
//     The account's push task until its Inbox holds MORVANE_DRIVER_EXPECT messages and no flag
//     change or deletion is left queued; then logs "done". Logs "stored {n}" whenever the
//     Inbox's message count changes.
//
// Environment: MORVANE_DATA_DIR; MORVANE_DRIVER_ACCOUNT (the account id);
// MORVANE_DRIVER_PASSWORD (its password, put into memory secrets); MORVANE_DRIVER_CA (a PEM
// file of extra trusted certificates, optional); MORVANE_DRIVER_LOG (appended to).
// Exit status: 0 done, 1 a start failure, 2 mail left that failed for good.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/outbox.hpp"
#include "activesync/pending_ops.hpp"
#include "imap_channel/imap_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/account_tasks.hpp"
#include "lanes/lanes.hpp"

namespace {

using namespace morvane;

int g_log = -1;

void log_line(const std::string& text) {
  const std::string line = text + "\n";
  if (g_log >= 0) (void)!::write(g_log, line.data(), line.size());
}

[[noreturn]] void fail(const std::string& why) {
  log_line("error " + why);
  std::fprintf(stderr, "engine_driver: %s\n", why.c_str());
  std::_Exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int run_outbox(const std::shared_ptr<engine::Engine>& engine, const std::shared_ptr<engine::AccountRuntime>& rt) {
  auto up = boost::asio::co_spawn(engine->lanes().executor(engine::lane::background),
                                  engine::eas_bring_up(engine, rt), boost::asio::use_future)
                .get();
  if (!up) fail("bring-up: " + up.error().message);
  engine::OutboxDeps deps;
  deps.send = [](std::shared_ptr<engine::Engine> e, std::shared_ptr<engine::AccountRuntime> r,
                 std::int64_t draft) -> boost::asio::awaitable<engine::SendResult<engine::SendReceipt>> {
    log_line(fmt::format("send {}", draft));
    auto sending = engine::send_outbox_item(std::move(e), std::move(r), draft);
    auto sent = co_await std::move(sending);
    log_line(sent ? fmt::format("answered {}", draft) : fmt::format("refused {} {}", draft, sent.error().message));
    co_return sent;
  };
  store::Store* st = rt->store.get();
  deps.remove_sent = [st](std::int64_t draft) -> model::Result<void> {
    auto r = store::remove_sent_draft(*st, draft);
    if (r) log_line(fmt::format("removed {}", draft));
    return r;
  };
  boost::asio::co_spawn(engine->lanes().executor(engine::lane::interactive),
                        engine::run_outbox_task(engine, rt, std::move(deps)), boost::asio::detached);
  for (;;) {
    auto rows = store::outbox_list(*st);
    if (!rows) fail("outbox: " + rows.error().message);
    bool pending = false;
    for (const auto& row : *rows) pending |= row.state != model::OutboxState::Failed;
    if (!pending) {
      log_line(rows->empty() ? "done" : fmt::format("failed {}", rows->size()));
      return rows->empty() ? 0 : 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int run_imap(const std::shared_ptr<engine::Engine>& engine, const std::shared_ptr<engine::AccountRuntime>& rt) {
  const std::int64_t folder = std::atoll(env("MORVANE_DRIVER_FOLDER").c_str());
  const std::size_t expect = std::strtoull(env("MORVANE_DRIVER_EXPECT").c_str(), nullptr, 10);
  auto events = engine->subscribe();
  boost::asio::co_spawn(engine->lanes().executor(engine::lane::background), engine::imap_sync_task(engine, rt),
                        boost::asio::detached);
  for (;;) {
    for (;;) {
      auto ev = events.try_recv();
      if (!ev) {
        if (ev.error().kind == runtime::RecvError::Lagged) fail("mail_new events were lost");
        break;
      }
      if (const auto* fresh = std::get_if<backend::MailNew>(&*ev)) {
        std::string lines;
        for (const auto id : fresh->ids) lines += fmt::format("new {}\n", id);
        if (!lines.empty()) log_line(lines.substr(0, lines.size() - 1));
      }
    }
    auto ids = store::message_ids_after(*rt->store, folder, std::nullopt, UINT32_MAX);
    if (!ids) fail("messages: " + ids.error().message);
    auto state = store::sync_state(*rt->store, folder);
    if (!state) fail("sync state: " + state.error().message);
    const engine::ImapCursor cursor = engine::read_imap_cursor(state->cursor);
    if (ids->size() >= expect && cursor.low_uid <= 1) {
      log_line("done");
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int run_eas(const std::shared_ptr<engine::Engine>& engine, const std::shared_ptr<engine::AccountRuntime>& rt) {
  const std::size_t expect = std::strtoull(env("MORVANE_DRIVER_EXPECT").c_str(), nullptr, 10);
  boost::asio::co_spawn(engine->lanes().executor(engine::lane::background), engine::push_task(engine, rt),
                        boost::asio::detached);
  std::size_t logged = SIZE_MAX;
  for (;;) {
    auto inbox = store::folder_id_by_kind(*rt->store, model::FolderKind::Inbox);
    if (inbox && *inbox) {
      auto ids = store::message_ids_after(*rt->store, **inbox, std::nullopt, UINT32_MAX);
      if (!ids) fail("messages: " + ids.error().message);
      if (ids->size() != logged) log_line(fmt::format("stored {}", logged = ids->size()));
      if (ids->size() >= expect && engine::load_pending_ops(*rt->store).empty()) {
        log_line("done");
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string log = env("MORVANE_DRIVER_LOG");
  if (!log.empty()) g_log = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string data = env("MORVANE_DATA_DIR");
  if (data.empty()) fail("MORVANE_DATA_DIR is not set");
  const std::int64_t account = std::atoll(env("MORVANE_DRIVER_ACCOUNT").c_str());
  auto secrets = std::make_shared<engine::MemorySecrets>();
  if (auto set = secrets->set(account, env("MORVANE_DRIVER_PASSWORD")); !set) fail(set.error().message);
  engine::EngineConfig c;
  c.data_dir = data;
  c.app_version = "0.1.2";
  c.git_commit = "driver";
  c.secrets = secrets;
  if (const std::string ca = env("MORVANE_DRIVER_CA"); !ca.empty()) {
    std::ifstream in(ca);
    std::ostringstream pem;
    pem << in.rdbuf();
    c.extra_ca = pem.str();
  }
  c.start_tasks = false;
  auto e = engine::Engine::start(std::move(c));
  if (!e) fail("start: " + e.error().message);
  auto rt = (*e)->runtime(account);
  if (!rt) fail("account: " + rt.error().message);
  log_line("started");
  int status = 1;
  if (mode == "outbox") {
    status = run_outbox(*e, *rt);
  } else if (mode == "imap") {
    status = run_imap(*e, *rt);
  } else if (mode == "eas") {
    status = run_eas(*e, *rt);
  } else {
    fail("unknown mode \"" + mode + "\"");
  }
  (*e)->shutdown();
  std::_Exit(status);
}
