// The engine's readers of ActiveSync answers. The first byte chooses the command, the rest is
// its answer: a WBXML document, or for an attachment fetch the body as it arrives (byte 1 picks
// plain or multipart and the size of the pieces). Sync answers are applied to a real account
// store (in a private folder, on tmpfs when there is one), then their items removed again, so
// that every input starts from the same store.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/fetch.hpp"
#include "morvane/eas/wbxml.hpp"
#include "activesync/eas_lists.hpp"
#include "activesync/eas_sync.hpp"
#include "morvane/engine/engine.hpp"
#include "mail/lane_jobs.hpp"
#include "lanes/account_runtime.hpp"
#include "mail/mail_changes.hpp"
#include "message_rows.hpp"
#include "morvane/engine/secrets.hpp"
#include "activesync/sync_apply.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"

namespace {

using namespace morvane;
namespace fs = std::filesystem;

// What the one-time set-up leaves for the inputs to share: the data folder, the running engine,
// the account's runtime (whose store the answers are written to) and the store's own ids of its
// three folders. It is never deleted, so references to it hold until the process ends.
struct Account {
  fs::path dir;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;
  std::int64_t mail = 0, calendar = 0, contacts = 0;
};

// Set-up stops here under its own prefix, so a broken environment is not taken for a failed
// fuzz::check on an input. Callers dereference their results straight after it.
void need(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "eas_answers set-up: %s\n", what);
  std::abort();
}

// Writes the folder, then looks it up again by server id, because the sync functions take the
// store's own id. The lookup has two layers, a result and an optional inside it, so both are
// tested before the double dereference.
std::int64_t add_folder(store::Store& st, std::string server_id, model::FolderKind kind, int type) {
  store::FolderEntry e;
  e.server_id = server_id;
  e.name = server_id;
  e.parent_server_id = "0";
  e.eas_type = type;
  e.kind = kind;
  need(store::write_upsert_folders(st, {e}).has_value(), "folder");
  auto id = store::folder_id_by_server_id(st, server_id);
  need(id && *id, "folder id");
  return **id;
}

// The order matters: the account must be in the database before its id can key the secret, and
// both must exist before the engine starts and is asked for that account's runtime.
Account* open_account() {
  auto* a = new Account;
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps fuzzers running side by side out of each other's stores; a folder left by
  // an earlier process with the same id is cleared first.
  a->dir = base / ("morvane-fuzz-answers-" + std::to_string(::getpid()));
  fs::remove_all(a->dir);
  fs::create_directories(a->dir);
  auto db = store::AppDb::open(a->dir);
  need(db.has_value(), "app db");
  model::Account account;
  account.email = "ann@example.com";
  account.server_url = "https://127.0.0.1:9/Microsoft-Server-ActiveSync";
  auto id = (*db)->add_account(account, std::nullopt);
  need(id.has_value(), "account");
  // Lets go of this handle on the database before the engine starts on the same folder.
  db->reset();
  auto secrets = std::make_shared<engine::MemorySecrets>();
  need(secrets->set(*id, "s3cret").has_value(), "secret");
  engine::EngineConfig c;
  c.data_dir = a->dir;
  c.app_version = "0.0.0";
  c.git_commit = "unknown";
  c.secrets = secrets;
  c.start_tasks = false;
  auto e = engine::Engine::start(std::move(c));
  need(e.has_value(), "engine");
  a->engine = *e;
  auto rt = a->engine->runtime(*id);
  need(rt.has_value(), "runtime");
  a->rt = *rt;
  store::Store& st = *a->rt->store;
  a->mail = add_folder(st, "inbox", model::FolderKind::Inbox, 2);
  a->calendar = add_folder(st, "calendar", model::FolderKind::Calendar, 8);
  a->contacts = add_folder(st, "contacts", model::FolderKind::Contacts, 9);
  // atexit takes a plain function pointer, so the lambda cannot capture; a static is reachable
  // without that.
  static const fs::path* dir = &a->dir;
  std::atexit([] {
    // The error_code form keeps a failed removal from throwing, since an exception leaving an exit
    // handler ends in std::terminate.
    std::error_code ec;
    fs::remove_all(*dir, ec);
  });
  return a;
}

// The store is built on the first call only, so inputs that merely read an answer (folders, ping,
// search, provision, item properties) do not need it.
Account& account() {
  static Account* a = open_account();
  return *a;
}

// As a folder's synchronisation applies an answer: the answer's key, the counts.
void apply_sync(const eas::Element& root, int kind) {
  Account& a = account();
  const std::int64_t folder = kind == 0 ? a.mail : kind == 1 ? a.calendar : a.contacts;
  auto answer = eas::read_sync_answer(root, engine::new_sync_request("f", "k0"));
  if (!answer) return;
  auto loaded = store::sync_state(*a.rt->store, folder);
  fuzz::check(loaded.has_value(), "sync state readable");
  store::SyncState before = *loaded;
  // An answer without a key leaves the stored one in place.
  if (!answer->sync_key.empty()) before.sync_key = answer->sync_key;
  const store::SyncState after = engine::count_backfill(before, *answer);
  // One call shape for the three kinds, used for both the answer and its undoing; only the mail
  // function also takes the state from before.
  auto apply = [&](const eas::SyncResponse& r, const store::SyncState& b, const store::SyncState& s) {
    if (kind == 1) return engine::apply_calendar_sync_batch(*a.engine, *a.rt, folder, r, s);
    if (kind == 2) return engine::apply_contacts_sync_batch(*a.engine, *a.rt, folder, r, s);
    return engine::apply_email_sync_batch(*a.engine, *a.rt, folder, r, b, s);
  };
  (void)apply(*answer, before, after);
  // The next input starts from an empty folder with the key "0".
  eas::SyncResponse undo;
  for (const auto& i : answer->adds) undo.deletes.push_back(i.server_id);
  // Changed items are removed as well, in case applying a change left a row; an id that was both
  // added and changed is listed twice.
  for (const auto& i : answer->changes) undo.deletes.push_back(i.server_id);
  store::SyncState reset;
  reset.sync_key = "0";
  // Applying the answer may fail, but this removal may not, or leftovers would reach the next
  // input.
  fuzz::check(apply(undo, reset, reset).has_value(), "removal applied");
}

void read_folders(const eas::Element& root) {
  auto read = eas::read_folder_sync(root);
  if (!read) return;
  const auto upserts = engine::collect_foldersync_changes(read->adds, read->updates);
  // Merging may drop entries but not add any: two adds and one update give at most three.
  fuzz::check(upserts.size() <= read->adds.size() + read->updates.size(), "no folder made up");
  (void)engine::to_store_folder_entries(upserts);
}

void read_ping(const eas::Element& root) {
  const engine::PingReply reply = engine::read_ping_reply(root);
  if (reply.heartbeat) {
    // Whatever number the answer carries, the clamped one must lie between 1 and the maximum.
    const std::uint32_t h = engine::clamp_heartbeat(*reply.heartbeat);
    fuzz::check(h >= 1 && h <= engine::kMaxHeartbeat, "heartbeat in range");
  }
}

void read_search(const eas::Element& root) {
  auto found = engine::read_search_store(root);
  if (!found) return;
  for (const auto& hit : engine::collect_search_results(**found)) {
    auto place = engine::search_hit_place(hit.long_id, hit.collection_id);
    if (!place) continue;
    (void)engine::email_item_to_message_row(place->server_id, eas::email_from_eas(hit.properties), 0);
  }
}

void read_provision(const eas::Element& root) {
  (void)eas::read_provision_answer(root);
  (void)eas::read_provision_ack(root);
}

void read_item_properties(const eas::Element& root) {
  auto props = engine::read_fetched_properties(root);
  if (props) (void)eas::email_from_eas(*props);
}

// The body in pieces of a size the input chooses, into a file of the account's folder.
void fetch(std::span<const std::uint8_t> body, std::uint8_t how) {
  const fs::path target = account().dir / "fetched";
  eas::HttpResponse head;
  head.status = 200;
  if (how & 1) head.headers.emplace_back("Content-Type", "application/vnd.ms-sync.multipart");
  // The bits above the lowest give the piece size, from 1 to 128 bytes: 5 means multipart in
  // pieces of 3. Adding one keeps the loop moving.
  const std::size_t piece = (how >> 1) + 1;
  std::uint64_t size = 0;
  bool failed = false;
  {
    // The inner scope destroys the reader before the folder is inspected, so its clean-up counts
    // too.
    eas::FetchReader reader(target);
    while (!body.empty()) {
      const std::size_t n = std::min(piece, body.size());
      if (!reader.on_data(head, body.first(n))) {
        failed = true;
        fuzz::check(reader.error().has_value(), "a refusal says why");
        break;
      }
      body = body.subspan(n);
    }
    // After a refusal finish is not called. An empty body skips the loop and comes straight here.
    if (!failed) {
      auto done = reader.finish(head);
      if (done) size = *done;
      failed = !done;
    }
  }
  std::error_code ec;
  const bool exists = fs::exists(target, ec);
  // Checked both ways: a failure must leave no file, and a success must leave one.
  fuzz::check(exists != failed, "a file exactly when the fetch succeeds");
  if (exists) {
    fuzz::check(fs::file_size(target, ec) == size, "the file holds what was counted");
    // The path is the same for each input, so a file left here would make a later failed fetch
    // look wrong.
    fs::remove(target, ec);
  }
  for (const auto& e : fs::directory_iterator(account().dir, ec)) {
    fuzz::check(e.path().extension() != ".part", "no partial file left");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size < 1) return 0;
  // Any byte picks a command: 13 gives 3, the folder reader.
  const std::uint8_t command = data[0] % 10;
  const auto rest = fuzz::as_bytes(data + 1, size - 1);
  // Handled before decoding, because this body is raw bytes that need not be WBXML.
  if (command == 9) {
    if (rest.empty()) return 0;
    fetch(rest.subspan(1), rest[0]);
    return 0;
  }
  auto root = eas::wbxml::decode(rest);
  if (!root) return 0;
  switch (command) {
    case 0:
    case 1:
    // The command number doubles as the kind: 0 mail, 1 calendar, 2 contacts.
    case 2: apply_sync(*root, command); break;
    case 3: read_folders(*root); break;
    case 4: read_ping(*root); break;
    case 5: read_search(*root); break;
    case 6: read_provision(*root); break;
    case 7: read_item_properties(*root); break;
    // Only 8 arrives here, as 9 has returned above. The fetch gets the undecoded bytes, though
    // only of documents that decode; 0xFE has its lowest bit clear, so plain, in pieces of 128.
    default: {
      // A whole plain ItemOperations answer, as the fetch reads it.
      fetch(rest, 0xFE);
      break;
    }
  }
  return 0;
}
