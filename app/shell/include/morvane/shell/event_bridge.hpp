// The event bridge: the shell's one subscriber of the backend's CoreEvent broadcast. Each value
// becomes a window event for every window (search batches excepted: they travel on the search
// stream), and new mail that arrives while the main window is not focused is also shown as a
// desktop notification, before its event. Runs as one task on the shell's run time; talks to
// the windows only through the Windows interface, whose implementation must outlive the task.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "morvane/backend/core_event.hpp"
#include "morvane/runtime/broadcast.hpp"

namespace morvane::shell {

class Windows {
 public:
  virtual ~Windows() = default;
  // Sends the window event to every window; `json` is the payload's JSON text.
  virtual void emit_all(std::string_view name, std::string json) = 0;
  // Whether the main window has the focus; nothing when there is no main window or the query
  // failed. Called on the run time's threads: it must not wait for the main thread.
  virtual std::optional<bool> main_window_focused() = 0;
  // Shows a desktop notification; a failure is the implementation's to ignore.
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// The main window's focus as the main thread last saw it, for the run time's threads to read
// without waiting on the main thread: written by the window's focus signal, read by the
// bridge. Nothing before the window reports, and after it is gone.
class MainWindowFocus {
 public:
  void set(bool active) { value_.store(active ? 1 : 0, std::memory_order_relaxed); }
  void forget() { value_.store(-1, std::memory_order_relaxed); }
  std::optional<bool> get() const {
    const int v = value_.load(std::memory_order_relaxed);
    return v < 0 ? std::nullopt : std::optional<bool>(v == 1);
  }

 private:
  std::atomic<int> value_{-1};
};

// The window event of a CoreEvent ("sync://progress", …); none for a search batch.
std::optional<std::string_view> window_event_name(const backend::CoreEvent& ev);

// "1 new message", "{n} new messages".
std::string new_mail_body(std::size_t n);

// Runs until the channel closes (or the awaiting coroutine is cancelled).
boost::asio::awaitable<void> run_event_bridge(Windows& windows, runtime::BroadcastReceiver<backend::CoreEvent> rx);

}  // namespace morvane::shell
