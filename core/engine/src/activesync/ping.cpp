/*
 * Runs one cycle of the ActiveSync long poll for an account: it picks the folders to watch, waits
 * for the server or a local event, then synchronises the folders that changed. Folders whose mail
 * comes over IMAP take part only through a separate trigger key. The wait is a race between a
 * stop, a push wake, a one-day guard and the Ping exchange. A heartbeat or folder limit dictated
 * by the server goes into the key/value table and shapes the next call, so cycles pass what they
 * learned on through the store.
 */
#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "morvane/eas/tags.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/folders.hpp"

#include "activesync/eas_blocking.hpp"
#include "activesync/eas_sync.hpp"
#include "activesync/sync_apply.hpp"
#include "engine_utils.hpp"
#include "imap_channel/imap_channel.hpp"
#include "imap_channel/imap_rows.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using boost::asio::awaitable;
using detail::blocking;
using model::Result;
namespace pt = eas::tags::ping;

constexpr eas::Tag kMaxFolders{13, 0x0D};
constexpr std::chrono::seconds kIdleGuard{86400};
// Added to the heartbeat for the request's own timeout. The server may hold the request for the
// whole heartbeat, so a heartbeat of 480 s gives the client 570 s before it gives up.
constexpr std::chrono::seconds kPingSlack{90};

struct PingAnswer {
  std::vector<std::string> changed;
  std::optional<std::uint32_t> max_folders;  // set with a status 6
};

// At most two requests: a status 5 is answered once with the server's heartbeat.
awaitable<eas::EasResult<PingAnswer>> ping_exchange(std::shared_ptr<AccountRuntime> rt, std::uint32_t* heartbeat,
                                                    std::vector<PingRequestEntry> folders) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    eas::Element doc = ping_request(*heartbeat, folders);
    eas::RequestOptions options;
    options.long_poll_timeout = std::chrono::seconds(*heartbeat) + kPingSlack;
    auto answer = co_await rt->eas->command_with_provisioning("Ping", std::move(doc), std::move(options));
    if (!answer) co_return eas::eas_fail(std::move(answer.error()));
    // No document in the answer is read like status 1: nothing changed.
    if (!*answer) co_return PingAnswer{};
    PingReply reply = read_ping_reply(**answer);
    switch (reply.status) {
      case 1: co_return PingAnswer{};
      case 2: co_return PingAnswer{std::move(reply.changed), std::nullopt};
      case 5: {
        // Without an interval from the server a retry would send the refused value again.
        if (!reply.heartbeat) co_return eas::eas_fail(eas::EasError::status("Ping", 5));
        *heartbeat = clamp_heartbeat(*reply.heartbeat);
        if (attempt == 0) continue;
        co_return eas::eas_fail(eas::EasError::status("Ping", 5));
      }
      case 6: {
        // Reported through the error; the caller keeps the limit for the next cycles.
        co_return eas::eas_fail(
            eas::EasError::protocol(fmt::format("server allows at most {} pushed folders", reply.max_folders)));
      }
      default: co_return eas::eas_fail(eas::EasError::status("Ping", reply.status));
    }
  }
  co_return eas::eas_fail(eas::EasError::status("Ping", 5));
}

// Gets the limit back out of the error text made for status 6: "server allows at most 200 pushed
// folders" gives 200. The wording there and the prefix here must change together, or the limit is
// no longer stored.
std::optional<std::uint32_t> max_folders_of(const eas::EasError& error) {
  const auto* p = error.get<eas::EasError::Protocol>();
  constexpr std::string_view prefix = "server allows at most ";
  if (!p || p->message.rfind(prefix, 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(p->message).substr(prefix.size());
  return parse_u32_text(rest.substr(0, rest.find(' ')));
}

}  // namespace

PingReply read_ping_reply(const eas::Element& answer) {
  PingReply out;
  // An answer without a status counts as 1, nothing changed. The folder list is read only for
  // status 2.
  out.status = answer.child_u32(pt::Status).value_or(1);
  if (out.status == 2) {
    if (const eas::Element* list = answer.child(pt::Folders)) {
      for (const eas::Element* f : list->children_with(pt::Folder)) {
        std::string id = f->text();
        if (id.empty()) break;
        out.changed.push_back(std::move(id));
      }
    }
  }
  out.heartbeat = answer.child_u32(pt::HeartbeatInterval);
  // 0 stands for no limit given; ping_loop stores only limits above 0.
  out.max_folders = answer.child_u32(kMaxFolders).value_or(0);
  return out;
}

// Caps the value from above only. A small interval passes unchanged, while 0 becomes the default
// because it would make the server answer at once, over and over.
std::uint32_t clamp_heartbeat(std::uint32_t seconds) {
  if (seconds == 0) return kDefaultHeartbeat;
  return std::min(seconds, kMaxHeartbeat);
}

std::uint32_t read_heartbeat(std::optional<std::string_view> text) {
  auto value = parse_u32_text(text);
  return value ? clamp_heartbeat(*value) : kDefaultHeartbeat;
}

eas::Element ping_request(std::uint32_t heartbeat, std::span<const PingRequestEntry> folders) {
  return eas::Element(pt::Ping)
      .with_text(pt::HeartbeatInterval, std::to_string(heartbeat))
      .with(ping_folders_element(folders));
}

awaitable<StepOutcome> ping_loop(std::shared_ptr<Engine> engine, std::shared_ptr<AccountRuntime> rt) {
  store::Store& st = *rt->store;
  auto rows = co_await blocking(*engine, [&] { return store::folder_rows(st); });
  if (!rows) co_return StepOutcome::failed(std::move(rows.error()));
  const std::vector<store::FolderRow>& folders = *rows;

  // IMAP-carried folders are watched only as triggers: their own ActiveSync key is advanced and
  // a change wakes the IMAP task.
  std::vector<std::int64_t> imap_ids;
  for (const auto& f : folders) {
    // Asked afresh in each cycle, since a folder's cursor decides it and the cursor lives in the
    // store.
    if (co_await blocking(*engine, [&] { return folder_uses_imap(*rt, f.id); })) imap_ids.push_back(f.id);
  }
  std::vector<std::int64_t> trigger_ids;
  for (const auto& f : folders) {
    // Only IMAP-carried folders need a trigger, and one without a server id cannot be named in a
    // Ping.
    if (!f.server_id || std::find(imap_ids.begin(), imap_ids.end(), f.id) == imap_ids.end()) continue;
    const std::string name = trigger_key_name(f.id);
    auto stored = co_await blocking(*engine, [&] { return store::kv_get(st, name); });
    // A stored value settles the question without asking IMAP: "none" keeps the folder out,
    // anything else is a trigger already set up.
    if (stored && *stored) {
      if (**stored != "none") trigger_ids.push_back(f.id);
      continue;
    }
    // A large mailbox is never watched: "none" is stored once, and later cycles ask no more.
    if (rt->imap) {
      auto mailbox = co_await blocking(*engine, [&] { return mailbox_for_folder(*rt->imap, st, f.id); });
      if (mailbox) {
        auto count = co_await folder_status(*rt->imap, std::move(*mailbox));
        // Only a count that was really obtained can rule a folder out. If the mailbox or its
        // status cannot be had, the folder goes on to trigger_sync.
        if (count && *count > engine->config().large_folder_messages) {
          (void)co_await blocking(*engine, [&] { return store::kv_set(st, name, "none"); });
          continue;
        }
      }
    }
    if (co_await trigger_sync(engine, rt, *f.server_id, f.id)) trigger_ids.push_back(f.id);
  }

  std::size_t limit = kPingFolderLimit;
  auto stored_max = co_await blocking(*engine, [&] { return store::kv_get(st, kPingMaxFoldersKey); });
  // The server's limit can lower our own but not raise it; text that is no number, or 0, is
  // ignored.
  if (stored_max && *stored_max) {
    if (auto max = parse_u32_text(**stored_max); max && *max > 0) limit = std::min<std::size_t>(limit, *max);
  }
  const std::vector<PingFolder> watched = collect_ping_folder_classes(folders, imap_ids, trigger_ids, limit);

  auto stored_heartbeat = co_await blocking(*engine, [&] { return store::kv_get(st, kHeartbeatKey); });
  const std::uint32_t heartbeat_read =
      read_heartbeat(stored_heartbeat && *stored_heartbeat ? std::optional<std::string_view>(**stored_heartbeat)
                                                           : std::nullopt);
  // The value read stays beside this working copy, which ping_exchange may change, so the two can
  // be compared afterwards.
  std::uint32_t heartbeat = heartbeat_read;

  boost::asio::steady_timer guard(co_await boost::asio::this_coro::executor, kIdleGuard);
  // The first to finish wins and the others are cancelled. The index follows the order of the
  // operands (0 stop, 1 push wake, 2 guard, 3 Ping), so reordering them means changing the switch
  // too.
  auto raced = co_await (rt->stop.cancelled() || rt->push_wake.wait() ||
                         guard.async_wait(boost::asio::use_awaitable) ||
                         ping_exchange(rt, &heartbeat, build_ping_folders(watched)));
  std::vector<std::string> changed;
  switch (raced.index()) {
    case 0: co_return StepOutcome::done();
    // A push wake does not say which folder changed, so every watched folder is treated as
    // changed.
    case 1: changed = collect_folder_server_ids(watched); break;
    case 2: break;
    default: {
      auto& answer = std::get<3>(raced);
      if (!answer) {
        // The limit is saved before the cycle fails, so the next one asks for fewer folders and
        // does not meet the same refusal.
        if (auto max = max_folders_of(answer.error()); max && *max > 0) {
          (void)co_await blocking(
              *engine, [&] { return store::kv_set(st, std::string(kPingMaxFoldersKey), std::to_string(*max)); });
        }
        co_return StepOutcome::failed(eas::from_eas(answer.error()));
      }
      if (heartbeat != heartbeat_read) {
        (void)co_await blocking(
            *engine, [&] { return store::kv_set(st, std::string(kHeartbeatKey), std::to_string(heartbeat)); });
      }
      changed = std::move(answer->changed);
    }
  }

  const std::vector<const PingFolder*> selected = select_ping_folders(watched, changed);
  const auto carried = [&](const PingFolder* f) {
    return std::find(imap_ids.begin(), imap_ids.end(), f->folder_id) != imap_ids.end();
  };
  // One wake serves all carried folders. It comes before the loop because a stop or a failed
  // folder there returns early.
  if (std::any_of(selected.begin(), selected.end(), carried)) rt->imap_wake.notify();
  for (const PingFolder* f : selected) {
    if (rt->stop.is_cancelled()) co_return StepOutcome::done();
    // The trigger key has to move past the reported change, or the next Ping would report it
    // again. A failure here does not keep the other folders from being synchronised.
    if (carried(f)) {
      (void)co_await trigger_sync(engine, rt, f->server_id, f->folder_id);
      continue;
    }
    auto r = co_await sync_folder(engine, rt, f->folder_id);
    // The first failure ends the cycle; the folders after it are not synchronised in this one.
    if (!r) co_return StepOutcome::failed(std::move(r.error()));
  }
  co_return StepOutcome::done();
}

}  // namespace morvane::engine
