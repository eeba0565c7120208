// Account and settings records: the accounts as the front-end sees them, the requests that add
// and change them, their IMAP channel, the user's settings, compose window geometry, and the
// sync status and about box results. Plain values; safe to copy between threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/json.hpp"

namespace morvane::model {

// The optional IMAP channel of an account. The password lives in the credential store.
struct ImapSettings {
  bool enabled = false;
  std::string host;
  std::uint16_t port = 993;  // implicit TLS
  std::optional<std::string> username;
  std::optional<std::string> tls_pin_sha256;
  friend bool operator==(const ImapSettings&, const ImapSettings&) = default;
};

struct Account {
  std::int64_t id = 0;
  std::string email;
  std::string display_name;
  std::string server_url;
  std::string protocol_version;
  std::optional<std::string> signature_html;
  std::int32_t sort_order = 0;
  std::optional<ImapSettings> imap;
  friend bool operator==(const Account&, const Account&) = default;
};

struct AccountAdd {
  std::string email;
  std::string password;
  std::optional<std::string> server_url;
  std::optional<std::string> username;
  friend bool operator==(const AccountAdd&, const AccountAdd&) = default;
};

// Every absent field leaves that part of the account unchanged. A `null` imap reads as absent
// too, so no update read from JSON removes the IMAP channel.
struct AccountUpdate {
  std::int64_t id = 0;
  std::optional<ImapSettings> imap;
  std::optional<std::string> display_name;
  std::optional<std::string> signature_html;
  std::optional<std::int32_t> sort_order;
  std::optional<std::string> password;
  friend bool operator==(const AccountUpdate&, const AccountUpdate&) = default;
};

enum class Theme : std::uint8_t { System, Light, Dark };
enum class Density : std::uint8_t { Compact, Comfortable };
enum class ReadingPane : std::uint8_t { Right, Bottom, Off };
enum class RemoteContentPolicy : std::uint8_t { Block, AllowContacts, AllowAll };

template <>
struct Describe<Theme> {
  static constexpr std::string_view names[] = {"system", "light", "dark"};
};
template <>
struct Describe<Density> {
  static constexpr std::string_view names[] = {"compact", "comfortable"};
};
template <>
struct Describe<ReadingPane> {
  static constexpr std::string_view names[] = {"right", "bottom", "off"};
};
template <>
struct Describe<RemoteContentPolicy> {
  static constexpr std::string_view names[] = {"block", "allow_contacts", "allow_all"};
};

// The user's settings. A default-constructed Settings is the default record, which replaces a
// missing or unreadable stored text as a whole (a reader never fills single missing fields
// from it: every key but cache_budget_bytes and data_dir is required).
struct Settings {
  Theme theme = Theme::System;
  Density density = Density::Comfortable;
  ReadingPane reading_pane = ReadingPane::Right;
  RemoteContentPolicy remote_content = RemoteContentPolicy::Block;
  std::uint32_t sync_window_days = 30;
  std::optional<std::uint64_t> cache_budget_bytes = std::uint64_t{2147483648};
  std::optional<std::string> data_dir;
  std::uint32_t max_server_requests = 3;

  static Settings defaults() { return {}; }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// How many requests one account may run against its server at once: 0 counts as 1, the
// ceiling is 8.
inline std::uint32_t effective_max_server_requests(std::uint32_t configured) {
  return std::clamp<std::uint32_t>(configured, 1, 8);
}
inline std::uint32_t effective_max_server_requests(const Settings& s) {
  return effective_max_server_requests(s.max_server_requests);
}

// Reads the stored settings text; no row, or a text that does not read, gives the defaults.
Settings settings_from_stored(std::optional<std::string_view> text);

struct WindowGeometry {
  // Negative on a screen left of or above the primary one; absent where the window system
  // reports no position (Wayland), and such a window is centred when it comes back.
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

enum class AccountState : std::uint8_t { Idle, Syncing, Pushing, Offline, Error };

template <>
struct Describe<AccountState> {
  static constexpr std::string_view names[] = {"idle", "syncing", "pushing", "offline", "error"};
};

// Why an account is offline or in error, for the user: the server does not answer, refused the
// password, has a certificate that is not trusted, gave an answer that could not be read, or
// refused this device; the account's local data is damaged; or the server reported another
// failure.
enum class AccountProblem : std::uint8_t { Unreachable, Password, Certificate, Unreadable, Refused, Damaged, Server };

template <>
struct Describe<AccountProblem> {
  static constexpr std::string_view names[] = {"unreachable", "password", "certificate", "unreadable",
                                               "refused",     "damaged",  "server"};
};

struct AccountSyncStatus {
  std::int64_t account_id = 0;
  AccountState state = AccountState::Idle;
  std::optional<std::int64_t> last_sync;
  std::uint64_t backfill_done = 0;
  std::uint64_t backfill_total = 0;
  std::uint32_t outbox_pending = 0;
  std::optional<std::string> message;
  // Set with offline and error when the failure is one of the known kinds.
  std::optional<AccountProblem> reason;
  // The account's database when it is damaged (or from a newer build) and the account waits
  // for a rebuild; none otherwise.
  std::optional<std::string> damaged_store;
  friend bool operator==(const AccountSyncStatus&, const AccountSyncStatus&) = default;
};

struct SyncStatus {
  std::vector<AccountSyncStatus> accounts;
  std::uint64_t cache_bytes = 0;
  std::optional<std::uint64_t> cache_budget;  // the stored cache_budget_bytes, as stored
  friend bool operator==(const SyncStatus&, const SyncStatus&) = default;
};

struct AboutServer {
  std::string url;
  std::optional<std::string> version;
  friend bool operator==(const AboutServer&, const AboutServer&) = default;
};

struct AboutInfo {
  std::string app_version;
  std::string git_commit;
  std::string build_date;
  std::string shell_version;  // the web-view shell hosting the front-end
  std::string webview_version;
  std::string os;
  std::string eas_protocol_version;
  std::optional<AboutServer> server;
  // The web processes' sandbox: "on", or "off: {reason}"; none where the program cannot tell.
  std::optional<std::string> web_sandbox;
  friend bool operator==(const AboutInfo&, const AboutInfo&) = default;
};

// ---------------------------------------------------------------------------------------------
// JSON forms

template <>
struct Describe<ImapSettings> {
  static constexpr std::string_view name = "ImapSettings";
  static constexpr auto fields = std::tuple{
      field("enabled", &ImapSettings::enabled),
      field("host", &ImapSettings::host),
      field("port", &ImapSettings::port, defaults_to(std::uint16_t{993})),
      field("username", &ImapSettings::username),
      field("tls_pin_sha256", &ImapSettings::tls_pin_sha256, defaults_to_empty),
  };
};

template <>
struct Describe<Account> {
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("id", &Account::id),
      field("email", &Account::email),
      field("display_name", &Account::display_name),
      field("server_url", &Account::server_url),
      field("protocol_version", &Account::protocol_version),
      field("signature_html", &Account::signature_html),
      field("sort_order", &Account::sort_order),
      field("imap", &Account::imap),
  };
};

template <>
struct Describe<AccountAdd> {
  static constexpr std::string_view name = "AccountAdd";
  static constexpr auto fields = std::tuple{
      field("email", &AccountAdd::email),
      field("password", &AccountAdd::password),
      field("server_url", &AccountAdd::server_url),
      field("username", &AccountAdd::username),
  };
};

template <>
struct Describe<AccountUpdate> {
  static constexpr std::string_view name = "AccountUpdate";
  static constexpr auto fields = std::tuple{
      field("id", &AccountUpdate::id),
      // The one field with a default in the array form: an array of just the id fails at
      // display_name (position 2).
      field("imap", &AccountUpdate::imap, defaults_to_empty),
      field("display_name", &AccountUpdate::display_name),
      field("signature_html", &AccountUpdate::signature_html),
      field("sort_order", &AccountUpdate::sort_order),
      field("password", &AccountUpdate::password),
  };
};

template <>
struct Describe<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("theme", &Settings::theme),
      field("density", &Settings::density),
      field("reading_pane", &Settings::reading_pane),
      field("remote_content", &Settings::remote_content),
      field("sync_window_days", &Settings::sync_window_days),
      field("cache_budget_bytes", &Settings::cache_budget_bytes),
      field("data_dir", &Settings::data_dir),
      field("max_server_requests", &Settings::max_server_requests),
  };
};

template <>
struct Describe<WindowGeometry> {
  static constexpr std::string_view name = "WindowGeometry";
  static constexpr auto fields = std::tuple{
      field("x", &WindowGeometry::x),         field("y", &WindowGeometry::y),
      field("width", &WindowGeometry::width), field("height", &WindowGeometry::height),
      field("maximized", &WindowGeometry::maximized),
  };
};

template <>
struct Describe<AccountSyncStatus> {
  static constexpr std::string_view name = "AccountSyncStatus";
  static constexpr auto fields = std::tuple{
      field("account_id", &AccountSyncStatus::account_id),
      field("state", &AccountSyncStatus::state),
      field("last_sync", &AccountSyncStatus::last_sync),
      field("backfill_done", &AccountSyncStatus::backfill_done),
      field("backfill_total", &AccountSyncStatus::backfill_total),
      field("outbox_pending", &AccountSyncStatus::outbox_pending),
      field("message", &AccountSyncStatus::message),
      field("reason", &AccountSyncStatus::reason),
      field("damaged_store", &AccountSyncStatus::damaged_store),
  };
};

template <>
struct Describe<SyncStatus> {
  static constexpr std::string_view name = "SyncStatus";
  static constexpr auto fields = std::tuple{
      field("accounts", &SyncStatus::accounts),
      field("cache_bytes", &SyncStatus::cache_bytes),
      field("cache_budget", &SyncStatus::cache_budget),
  };
};

template <>
struct Describe<AboutServer> {
  static constexpr std::string_view name = "AboutServer";
  static constexpr auto fields =
      std::tuple{field("url", &AboutServer::url), field("version", &AboutServer::version)};
};

template <>
struct Describe<AboutInfo> {
  static constexpr std::string_view name = "AboutInfo";
  static constexpr auto fields = std::tuple{
      field("app_version", &AboutInfo::app_version),
      field("git_commit", &AboutInfo::git_commit),
      field("build_date", &AboutInfo::build_date),
      field("shell_version", &AboutInfo::shell_version),
      field("webview_version", &AboutInfo::webview_version),
      field("os", &AboutInfo::os),
      field("eas_protocol_version", &AboutInfo::eas_protocol_version),
      field("server", &AboutInfo::server),
      field("web_sandbox", &AboutInfo::web_sandbox),
  };
};

}  // namespace morvane::model
