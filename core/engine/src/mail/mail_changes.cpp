// Moves between folders, and the Backend operations that change stored messages: flags,
// moves, deletion and junk.
#include "mail/mail_changes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "morvane/eas/error.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/notification.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_changes.hpp"
#include "morvane/store/message_content.hpp"

#include "activesync/eas_lists.hpp"
#include "activesync/pending_ops.hpp"
#include "activesync/sync_apply.hpp"
#include "engine_utils.hpp"
#include "imap_channel/imap_fetch.hpp"
#include "imap_channel/imap_moves.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_values.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;
using model::Result;

namespace {

// The located messages of one source folder that the IMAP channel carries.
struct ImapGroup {
  std::vector<std::int64_t> ids;
  std::vector<std::uint32_t> uids;
};

// Folder id -> its IMAP group; locations whose server id is no UID are left out.
std::map<std::int64_t, ImapGroup> imap_groups(std::span<const MessageLocation> locations) {
  std::map<std::int64_t, ImapGroup> groups;
  for (const auto& l : locations) {
    auto uid = parse_u32_text(l.server_id);
    if (!uid) continue;
    auto& g = groups[l.folder_id];
    g.ids.push_back(l.message_id);
    g.uids.push_back(*uid);
  }
  return groups;
}

// Selects the folder's mailbox read-write on the Operations session and runs `step` there;
// the session is discarded when the select or the step fails.
template <class Step>
asio::awaitable<Result<typename std::invoke_result_t<Step&, imap::ImapClient&>::value_type::value_type>>
on_folder_session(AccountRuntime& rt, std::int64_t folder_id, Step step) {
  auto session = co_await open_folder_session(*rt.imap, *rt.store, folder_id);
  if (!session) co_return model::fail(std::move(session.error()));
  co_return session->discard_on_error(co_await step(session->client()));
}

// Whether the IMAP channel carries each folder, read once per folder.
class FolderRoads {
 public:
  explicit FolderRoads(AccountRuntime& rt) : rt_(rt) {}
  bool imap(std::int64_t folder_id) {
    auto [it, fresh] = known_.try_emplace(folder_id, false);
    if (fresh) it->second = folder_uses_imap(rt_, folder_id);
    return it->second;
  }

 private:
  AccountRuntime& rt_;
  std::map<std::int64_t, bool> known_;
};

std::vector<std::int64_t> location_folders(std::span<const MessageLocation> locations, std::int64_t target) {
  std::vector<std::int64_t> out;
  out.reserve(locations.size() + 1);
  for (const auto& l : locations) out.push_back(l.folder_id);
  out.push_back(target);
  return out;
}

// The most messages one MoveItems request carries.
constexpr std::size_t kMoveItemsBatch = 100;
// UIDs per IMAP move command: one a slow server answers well within the read timeout.
constexpr std::size_t kImapMoveBatch = 500;

// The ids of the batch whose messages are no longer in the source folder's mailbox, asked on
// a fresh session.
asio::awaitable<Result<std::vector<std::int64_t>>> left_the_source(AccountRuntime& rt, std::int64_t folder_id,
                                                                  const std::vector<std::uint32_t>& uids,
                                                                  const std::vector<std::int64_t>& ids) {
  auto present = co_await on_folder_session(rt, folder_id, [&](imap::ImapClient& client) {
    return uids_still_present(client, uids);
  });
  if (!present) co_return model::fail(std::move(present.error()));
  const std::unordered_set<std::uint32_t> kept(present->begin(), present->end());
  std::vector<std::int64_t> gone;
  for (std::size_t i = 0; i < uids.size(); ++i) {
    if (!kept.contains(uids[i])) gone.push_back(ids[i]);
  }
  co_return gone;
}

// The MoveItems exchange for `locations`; the moved message ids with their new server ids.
struct EasMoved {
  std::vector<std::int64_t> ids;
  std::vector<std::optional<std::string>> server_ids;
};
asio::awaitable<Result<EasMoved>> move_items(AccountRuntime& rt, std::span<const MessageLocation> locations,
                                             const std::string& target_server_id) {
  std::vector<MoveMessage> messages;
  messages.reserve(locations.size());
  for (const auto& l : locations) messages.push_back({l.server_id, l.message_id, l.folder_id, l.folder_server_id});
  eas::Element request = move_items_element(collect_move_requests(messages), target_server_id);
  std::optional<eas::EasResult<std::optional<eas::Element>>> answer;
  {
    auto permit = co_await rt.request_permits.acquire();
    if (!permit) co_return model::fail(AppError::cancelled());
    answer = co_await rt.eas->command_with_provisioning("MoveItems", std::move(request), eas::RequestOptions{});
  }
  if (!*answer) co_return model::fail(eas::from_eas(answer->error()));
  if (!**answer) co_return model::fail(eas::from_eas(eas::EasError::protocol("empty MoveItems response")));
  EasMoved moved;
  std::vector<bool> taken(locations.size(), false);
  for (const auto& outcome : collect_moveitems_results(***answer)) {
    if (!outcome.dst_msg_id) continue;
    for (std::size_t i = 0; i < locations.size(); ++i) {
      if (taken[i] || locations[i].server_id != outcome.src_msg_id) continue;
      taken[i] = true;
      moved.ids.push_back(locations[i].message_id);
      moved.server_ids.push_back(outcome.dst_msg_id);
      break;
    }
  }
  co_return moved;
}

}  // namespace

asio::awaitable<Result<void>> move_messages(Engine& engine, std::shared_ptr<AccountRuntime> rt,
                                            std::vector<std::int64_t> ids, std::int64_t target) {
  auto folder = store::get_folder(*rt->store, target);
  if (!folder) co_return model::fail(std::move(folder.error()));
  if (!folder->server_id)
    co_return model::fail(AppError::invalid("moving into local folders goes through transfers"));
  auto located = resolve_message_locations(*rt, ids);
  if (!located) co_return model::fail(std::move(located.error()));
  const std::vector<std::int64_t> announce = location_folders(*located, target);

  // The road of each source folder, decided once per folder.
  const bool target_imap = folder_uses_imap(*rt, target);
  FolderRoads roads(*rt);
  std::vector<MessageLocation> imap_locations, eas_locations;
  for (const auto& l : *located) (roads.imap(l.folder_id) ? imap_locations : eas_locations).push_back(l);

  // IMAP moves go per source folder in batches; what a batch moved is stored before the next
  // goes out, and a list of more than one batch reports how far it got after each.
  if (!imap_locations.empty()) {
    auto target_mailbox = mailbox_for_folder(*rt->imap, *rt->store, target);
    if (!target_mailbox) co_return model::fail(std::move(target_mailbox.error()));
    const std::size_t total = imap_locations.size();
    std::size_t moved_count = 0;
    const auto report_progress = [&] {
      if (total > kImapMoveBatch) engine.emit(backend::SyncProgress{rt->account_id, target, moved_count, total});
    };
    for (auto& [folder_id, group] : imap_groups(imap_locations)) {
      for (std::size_t at = 0; at < group.uids.size(); at += kImapMoveBatch) {
        const std::size_t n = std::min(kImapMoveBatch, group.uids.size() - at);
        const std::vector<std::uint32_t> uids(group.uids.begin() + at, group.uids.begin() + at + n);
        const std::vector<std::int64_t> batch(group.ids.begin() + at, group.ids.begin() + at + n);
        auto pairs = co_await on_folder_session(*rt, folder_id, [&](imap::ImapClient& client) {
          return move_uids(client, uids, *target_mailbox);
        });
        if (!pairs) {
          // A lost answer (time-out, dropped connection) leaves open what the server did: a
          // fresh session tells which of the batch left the source, and those were moved.
          // Their new UIDs are unknown, so their rows go and the target's sync brings them.
          if (pairs.error().kind == ErrorKind::Network) {
            auto gone = co_await left_the_source(*rt, folder_id, uids, batch);
            if (gone && !gone->empty()) {
              auto removed = store::delete_messages(*rt->store, *gone);
              if (!removed) co_return model::fail(std::move(removed.error()));
              moved_count += gone->size();
              rt->imap_wake.notify();
            }
            if (gone && gone->size() == n) {
              report_progress();
              continue;
            }
          }
          if (moved_count == 0) co_return model::fail(std::move(pairs.error()));
          emit_folder_changed_each(engine, rt->account_id, announce);
          co_return model::fail(AppError::make(pairs.error().kind,
                                               fmt::format("{} of {} messages were moved; the rest were not: {}",
                                                           moved_count, total, pairs.error().message)));
        }
        // A message the server named no new UID for keeps its old one.
        auto new_ids = map_copyuid_ids(uids, *pairs);
        for (std::size_t i = 0; i < new_ids.size(); ++i) {
          if (!new_ids[i]) new_ids[i] = std::to_string(uids[i]);
        }
        auto stored = target_imap ? store::move_messages(*rt->store, batch, target, std::move(new_ids))
                                  : store::delete_messages(*rt->store, batch);
        if (!stored) co_return model::fail(std::move(stored.error()));
        moved_count += n;
        report_progress();
      }
    }
  }

  // MoveItems goes out also for a list with nothing located, so that a batch the server
  // cannot place is reported as refused rather than as moved. A long list goes in batches, each
  // one a request a slow server answers in time, and what a batch moved is stored before the
  // next goes out: a failure later on leaves it moved, and says so. A list of more than one
  // batch reports how far it got after each batch, as progress of the target folder.
  if (!eas_locations.empty() || imap_locations.empty()) {
    std::span<const MessageLocation> rest(eas_locations);
    std::size_t moved_count = 0;
    do {
      const auto batch = rest.first(std::min(rest.size(), kMoveItemsBatch));
      rest = rest.subspan(batch.size());
      auto moved = co_await move_items(*rt, batch, *folder->server_id);
      if (!moved) {
        if (moved_count == 0) co_return model::fail(std::move(moved.error()));
        emit_folder_changed_each(engine, rt->account_id, announce);
        co_return model::fail(AppError::make(
            moved.error().kind, fmt::format("{} of {} messages were moved; the rest were not: {}", moved_count,
                                            eas_locations.size(), moved.error().message)));
      }
      if (moved->ids.empty()) continue;
      moved_count += moved->ids.size();
      auto stored = target_imap ? store::delete_messages(*rt->store, moved->ids)
                                : store::move_messages(*rt->store, moved->ids, target, std::move(moved->server_ids));
      if (!stored) co_return model::fail(std::move(stored.error()));
      if (eas_locations.size() > kMoveItemsBatch)
        engine.emit(backend::SyncProgress{rt->account_id, target, moved_count, eas_locations.size()});
    } while (!rest.empty());
    if (moved_count == 0 && !ids.empty() && imap_locations.empty())
      co_return model::fail(AppError::make(ErrorKind::Server, "the server refused the move"));
  }
  emit_folder_changed_each(engine, rt->account_id, announce);
  co_return Result<void>{};
}

backend::Op<void> Engine::messages_move(model::MoveReq req) {
  auto rt = runtime(req.account_id);
  if (!rt) co_return model::fail(std::move(rt.error()));
  co_return co_await move_messages(*this, *rt, std::move(req.ids), req.target_folder_id);
}

backend::Op<void> Engine::messages_junk(model::JunkReq req) {
  auto rt = runtime(req.account_id);
  if (!rt) co_return model::fail(std::move(rt.error()));
  const auto kind = req.junk ? model::FolderKind::Junk : model::FolderKind::Inbox;
  auto folder = store::folder_id_by_kind(*(*rt)->store, kind);
  if (!folder) co_return model::fail(std::move(folder.error()));
  if (!*folder)
    co_return model::fail(AppError::not_found(req.junk ? "the server has no Junk folder for this account"
                                                       : "the account has no inbox"));
  co_return co_await move_messages(*this, *rt, std::move(req.ids), **folder);
}

namespace {

// One IMAP group the server refused: which of its flags it still took, and its error.
struct RefusedFlags {
  std::int64_t folder_id = 0;
  std::vector<std::int64_t> ids;
  bool read_done = false, flagged_done = false;
  AppError error;
};

// One UID STORE per folder and flag, the groups in turn; a group stops at its first failure.
asio::awaitable<std::vector<RefusedFlags>> store_flags_on_imap(std::shared_ptr<AccountRuntime> rt,
                                                               std::map<std::int64_t, ImapGroup> groups,
                                                               std::optional<bool> read,
                                                               std::optional<bool> flagged) {
  std::vector<RefusedFlags> refused;
  for (auto& [folder_id, group] : groups) {
    const std::string set = fmt::format("{}", fmt::join(group.uids, ","));
    bool read_done = !read, flagged_done = !flagged;
    std::optional<AppError> failed;
    for (const auto& step : {std::tuple{read, "\\Seen", &read_done}, std::tuple{flagged, "\\Flagged", &flagged_done}}) {
      const std::optional<bool> field = std::get<0>(step);
      if (!field) continue;
      const std::string flag = std::get<1>(step);
      bool* done = std::get<2>(step);
      auto r = co_await on_folder_session(*rt, folder_id, [&](imap::ImapClient& client) {
        return store_uid_flags(client, set, *field, std::vector<std::string>{flag});
      });
      if (!r) {
        failed = std::move(r.error());
        break;
      }
      *done = true;
    }
    if (failed) refused.push_back({folder_id, std::move(group.ids), read_done, flagged_done, std::move(*failed)});
  }
  co_return refused;
}

// The outcome of work started beside the caller, set once from any thread.
struct SideResult {
  std::mutex mtx;
  std::optional<Result<void>> result;
  runtime::Notification done;

  void set(Result<void> r) {
    {
      std::lock_guard lock(mtx);
      result = std::move(r);
    }
    done.notify_all();
  }
  std::optional<Result<void>> take() {
    std::lock_guard lock(mtx);
    return std::exchange(result, std::nullopt);
  }
};

}  // namespace

backend::Op<void> Engine::messages_set_flags(model::SetFlagsReq req) {
  auto got = runtime(req.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  store::Store& st = *rt->store;

  // One read for the batch: the folders, server ids, and the flags before the change, to take
  // back what an IMAP server refuses.
  auto places = store::message_places(st, req.ids);
  if (!places) co_return model::fail(std::move(places.error()));
  std::map<std::int64_t, std::pair<bool, bool>> before;
  std::vector<std::int64_t> folders;
  folders.reserve(places->size());
  for (const auto& p : *places) {
    before.emplace(p.id, std::pair{p.read, p.flagged});
    folders.push_back(p.folder_id);
  }
  auto located = resolve_message_locations(req.ids, *places);
  if (!located) co_return model::fail(std::move(located.error()));
  std::vector<PendingOp> pending;
  std::vector<MessageLocation> imap_locations;
  FolderRoads roads(*rt);
  for (auto& l : *located) {
    if (roads.imap(l.folder_id)) {
      imap_locations.push_back(std::move(l));
    } else {
      pending.push_back(PendingFlags{l.folder_id, std::move(l.server_id), req.read, req.flagged});
    }
  }

  // The store write, its announcement and the ActiveSync half run on the blocking pool while
  // the server works on the IMAP half; the two halves do not depend on each other.
  auto local = std::make_shared<SideResult>();
  const std::uint64_t epoch = local->done.epoch();
  asio::post(lanes_->runtime(lane::interactive).blocking().get_executor(),
             [this, local, rt, ids = std::move(req.ids), read = req.read, flagged = req.flagged,
              folders = std::move(folders), pending = std::move(pending)]() mutable {
               local->set([&]() -> Result<void> {
                 if (auto r = store::set_message_flags(*rt->store, std::move(ids), read, flagged); !r) return r;
                 emit_folder_changed_each(*this, rt->account_id, folders);
                 if (auto r = queue_pending_ops(*rt, std::move(pending)); !r) return r;
                 rt->push_wake.notify();
                 return {};
               }());
             });
  auto refused = co_await store_flags_on_imap(rt, imap_groups(imap_locations), req.read, req.flagged);
  auto [ec] = co_await local->done.async_wait(epoch, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return model::fail(AppError::cancelled());
  auto written = local->take();
  if (!written) co_return model::fail(AppError::cancelled());
  if (!*written) co_return std::move(*written);

  // What the server refused: the group's rows get back the flags the server still has.
  std::optional<AppError> first_error;
  for (auto& group : refused) {
    std::vector<store::MessageFlagState> restore;
    for (auto id : group.ids) {
      auto it = before.find(id);
      if (it == before.end()) continue;
      restore.push_back({id, group.read_done ? std::nullopt : std::optional(it->second.first),
                         group.flagged_done ? std::nullopt : std::optional(it->second.second)});
    }
    if (auto r = store::restore_message_flags(st, std::move(restore)); !r && !first_error) first_error = r.error();
    const std::int64_t changed[] = {group.folder_id};
    emit_folder_changed_each(*this, rt->account_id, changed);
    if (!first_error) first_error = std::move(group.error);
  }
  if (first_error) co_return model::fail(std::move(*first_error));
  co_return Result<void>{};
}

backend::Op<void> Engine::messages_delete(model::DeleteReq req) {
  auto got = runtime(req.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  store::Store& st = *rt->store;
  auto trash = store::folder_id_by_kind(st, model::FolderKind::Trash);
  if (!trash) co_return model::fail(std::move(trash.error()));

  auto places = store::message_places(st, req.ids);
  if (!places) co_return model::fail(std::move(places.error()));
  std::unordered_map<std::int64_t, std::int64_t> folder_of;
  folder_of.reserve(places->size());
  for (const auto& p : *places) folder_of.emplace(p.id, p.folder_id);

  std::vector<std::int64_t> final_ids, trash_ids, folders;
  for (auto id : req.ids) {
    auto it = folder_of.find(id);
    const bool final_delete = req.permanent || !*trash || (it != folder_of.end() && it->second == **trash);
    (final_delete ? final_ids : trash_ids).push_back(id);
    if (final_delete && it != folder_of.end()) folders.push_back(it->second);
  }
  if (!trash_ids.empty()) {
    auto moved = co_await move_messages(*this, rt, std::move(trash_ids), **trash);
    if (!moved) co_return moved;
  }
  if (final_ids.empty()) co_return Result<void>{};

  auto located = resolve_message_locations(final_ids, *places);
  if (!located) co_return model::fail(std::move(located.error()));
  std::vector<PendingOp> pending;
  std::vector<MessageLocation> imap_locations;
  FolderRoads roads(*rt);
  for (auto& l : *located) {
    if (roads.imap(l.folder_id)) {
      imap_locations.push_back(std::move(l));
    } else {
      pending.push_back(PendingDelete{l.folder_id, std::move(l.server_id)});
    }
  }
  for (auto& [folder_id, group] : imap_groups(imap_locations)) {
    auto r = co_await on_folder_session(*rt, folder_id,
                                        [&](imap::ImapClient& client) { return expunge_uids(client, group.uids); });
    if (!r) co_return r;
  }
  if (auto r = queue_pending_ops(*rt, std::move(pending)); !r) co_return r;
  if (auto r = store::delete_messages(st, final_ids); !r) co_return r;
  rt->push_wake.notify();
  emit_folder_changed_each(*this, rt->account_id, folders);
  co_return Result<void>{};
}

}  // namespace morvane::engine
