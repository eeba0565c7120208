// The about box's commands and the print command: app_about completes the backend's record with
// what only the program knows, licences_list reads the licence texts installed with it, and
// app_print hands the calling window's page to the shell's printing and answers once it is over.
#include "app_info.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "morvane/ipc/attachments.hpp"
#include "morvane_build_commit.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::commands {

namespace {

namespace fs = std::filesystem;
using model::AppError;

constexpr std::string_view kAppVersion = "0.1.2";
constexpr std::string_view kGitCommit = MORVANE_BUILD_COMMIT;
constexpr std::string_view kBuildDate = "2026-10-30T01:26:42Z";

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

constexpr std::size_t kLicenceTextLimit = 524288;

bool is_readme(std::string_view stem) {
  constexpr std::string_view readme = "readme";
  if (stem.size() != readme.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    char c = stem[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != readme[i]) return false;
  }
  return true;
}

// The name before its last dot; the whole name when it has none or its only dot leads.
std::string stem_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(kLicenceTextLimit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return ipc::utf8_lossy(bytes);
}

std::string lower(const std::string& s) {
  std::string out;
  // The root locale: the order must not change with the user's language (a Turkish dotless i).
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

std::vector<ipc::LicenceEntry> read_licences(const fs::path& resource_dir) {
  std::vector<ipc::LicenceEntry> out;
  for (const char* folder : {"licences", "fonts-licences"}) {
    std::error_code ec;
    for (fs::directory_iterator it(resource_dir / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code st;
      // A link is no file of the folder's own: it is skipped like a sub-folder.
      if (!fs::is_regular_file(it->symlink_status(st)) || st) continue;
      const std::string file_name = it->path().filename().native();
      std::string stem = stem_of(file_name);
      if (!ipc::is_valid_utf8(stem)) stem.clear();
      if (is_readme(stem) || stem.starts_with('.')) continue;
      ipc::LicenceEntry e;
      if (auto sep = stem.find("__"); sep != std::string::npos) {
        e.name = stem.substr(0, sep);
        std::replace(e.name.begin(), e.name.end(), '_', ' ');
        e.licence = stem.substr(sep + 2);
      } else {
        e.name = stem;
        e.licence = "see text";
      }
      e.text = read_text(it->path());
      out.push_back(std::move(e));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(lower(out[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ipc::LicenceEntry> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

std::string about_os() { return "linux " + std::string(kArch); }

boost::asio::awaitable<void> run_app_about(detail::Call c) {
  // Awaited directly: the about box's call takes no request id and cannot be cancelled.
  auto info = co_await c.s->backend->app_about();
  if (!info) {
    c.fail(info.error());
    co_return;
  }
  info->app_version = kAppVersion;
  info->git_commit = kGitCommit;
  info->build_date = kBuildDate;
  info->shell_version = c.s->shell_version.empty() ? "unknown" : c.s->shell_version;
  info->webview_version = c.s->webview_version ? c.s->webview_version() : "unknown";
  if (info->webview_version.empty()) info->webview_version = "unknown";
  info->os = about_os();
  info->web_sandbox = c.s->web_sandbox.empty() ? std::nullopt : std::optional(c.s->web_sandbox);
  c.answer(ipc::about_info_response_json(std::move(*info)));
}

boost::asio::awaitable<void> run_licences_list(detail::Call c) {
  if (!c.s->resource_dir) {
    c.fail(AppError::make(model::ErrorKind::Io, "the resource folder could not be found"));
    co_return;
  }
  const fs::path dir = *c.s->resource_dir;
  auto entries = co_await runtime::run_blocking(*c.s->blocking, [&dir] { return read_licences(dir); });
  c.answer(ipc::licence_list_response_json(std::move(entries)));
}

boost::asio::awaitable<void> run_app_print(detail::Call c) {
  if (!c.s->print) {
    c.fail(AppError::make(model::ErrorKind::Io, "printing is not available"));
    co_return;
  }
  // Answered once the print is over: the page empties its print document after the answer.
  auto [tx, rx] = runtime::make_channel<std::optional<std::string>>(1);
  c.s->print(c.window(), [tx](std::optional<std::string> outcome) mutable { (void)tx.try_send(std::move(outcome)); });
  { auto drop = std::move(tx); }
  auto outcome = co_await rx.recv();
  if (!outcome || *outcome) {
    c.fail(AppError::make(model::ErrorKind::Io, outcome ? **outcome : std::string("the print was dropped unfinished")));
    co_return;
  }
  c.answer(ipc::null_response_json());
}

}  // namespace morvane::commands
