/*
 * Forwards the core's broadcast events to the windows. Each event received is mapped to a window
 * event name, serialised to JSON and emitted, and new mail may also raise a desktop notification.
 * The loop runs as a coroutine until the channel closes or the wait is cancelled.
 */
#include "morvane/shell/event_bridge.hpp"

#include <nlohmann/json.hpp>

#include "morvane/model/error.hpp"

namespace morvane::shell {

namespace {

// Visitor over the CoreEvent variant. std::visit needs an overload for each alternative and one
// common return type, so a new event kind needs a line here, and one that windows must not get
// returns nullopt.
struct Names {
  std::optional<std::string_view> operator()(const backend::SyncProgress&) const { return "sync://progress"; }
  std::optional<std::string_view> operator()(const backend::MailNew&) const { return "mail://new"; }
  std::optional<std::string_view> operator()(const backend::FolderChanged&) const { return "folder://changed"; }
  std::optional<std::string_view> operator()(const backend::FoldersChanged&) const { return "folders://changed"; }
  std::optional<std::string_view> operator()(const model::SearchBatch&) const { return std::nullopt; }
  std::optional<std::string_view> operator()(const backend::FetchProgress&) const { return "fetch://progress"; }
  std::optional<std::string_view> operator()(const backend::OutboxChanged&) const { return "outbox://changed"; }
  std::optional<std::string_view> operator()(const backend::DraftConflict&) const { return "draft://conflict"; }
  std::optional<std::string_view> operator()(const backend::AccountStateChanged&) const { return "account://state"; }
  std::optional<std::string_view> operator()(const model::AppError&) const { return "app://error"; }
};

}  // namespace

std::optional<std::string_view> window_event_name(const backend::CoreEvent& ev) { return std::visit(Names{}, ev); }

std::string new_mail_body(std::size_t n) {
  return n == 1 ? std::string("1 new message") : std::to_string(n) + " new messages";
}

// `windows` is held by reference across suspensions and must outlive the coroutine; `rx` is moved
// into its frame.
boost::asio::awaitable<void> run_event_bridge(Windows& windows, runtime::BroadcastReceiver<backend::CoreEvent> rx) {
  for (;;) {
    auto next = co_await rx.recv();
    if (!next) {
      const auto& err = next.error();
      // Lagging is not the end of the stream: the missed events are lost, the pages are told how
      // many, and receiving goes on.
      if (err.kind == runtime::RecvError::Lagged) {
        nlohmann::json payload = {{"kind", model::json_name(model::ErrorKind::Io)},
                                  {"message", "event bridge lagged by " + std::to_string(err.missed) + " events"}};
        windows.emit_all("app://error", payload.dump());
        continue;
      }
      co_return;  // closed (every sender gone) or cancelled
    }
    // Refers into `next`, which lives until the end of this turn of the loop.
    const backend::CoreEvent& ev = *next;
    auto name = window_event_name(ev);
    // Events without a window name, such as search batches, stop here.
    if (!name) continue;
    if (const auto* mail = std::get_if<backend::MailNew>(&ev); mail && !mail->ids.empty()) {
      // A failed focus query counts as not focused.
      if (windows.main_window_focused() != std::optional<bool>(true)) {
        windows.notify("Morvane", new_mail_body(mail->ids.size()));
      }
    }
    windows.emit_all(*name, backend::to_json(ev));
  }
}

}  // namespace morvane::shell
