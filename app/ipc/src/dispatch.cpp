/*
 * Maps the command name of an incoming request to a Command and hands the matching handler to a
 * spawn function. The name's length picks a slice of kNames, and only that slice is compared. An
 * index into kNames is also the Command's numeric value and the handler's slot in the
 * HandlerTable, so names, enum and handlers must keep one order.
 */
#include "morvane/ipc/dispatch.hpp"

#include <cstring>

namespace morvane::ipc {

namespace {

constexpr std::array<std::string_view, kCommandCount> kNames = {
    "search",
    "sync_now",
    "draft_get",
    "app_about",
    "app_print",
    "draft_save",
    "account_add",
    "message_get",
    "drafts_open",
    "draft_close",
    "outbox_list",
    "import_file",
    "sync_status",
    "account_list",
    "folders_list",
    "unified_page",
    "draft_attach",
    "draft_detach",
    "draft_delete",
    "compose_send",
    "outbox_retry",
    "event_create",
    "event_update",
    "event_delete",
    "export_event",
    "settings_get",
    "settings_set",
    "update_later",
    "messages_page",
    "messages_move",
    "messages_junk",
    "outbox_cancel",
    "contacts_page",
    "import_commit",
    "export_events",
    "licences_list",
    "update_status",
    "account_update",
    "account_remove",
    "request_cancel",
    "calendar_range",
    "contact_create",
    "contact_update",
    "contact_delete",
    "export_contact",
    "pim_draft_save",
    "pim_draft_list",
    "update_restart",
    "attachment_save",
    "attachment_path",
    "attachment_open",
    "messages_delete",
    "meeting_respond",
    "export_contacts",
    "update_download",
    "account_rebuild",
    "pim_draft_delete",
    "update_check_now",
    "occurrence_delete",
    "messages_set_flags",
    "recipients_suggest",
    "compose_stage_bytes",
    "remote_content_allow",
};

// Both bounds must follow the shortest and longest name, because match_command turns other lengths
// away before it indexes kGroups or loads any words.
constexpr std::size_t kMinLen = 6;
constexpr std::size_t kMaxLen = 20;

// Index range [first, last) of the names of each length; the table is sorted by length.
struct Group {
  std::uint8_t first = 0, last = 0;
};
constexpr std::array<Group, kMaxLen + 1> make_groups() {
  std::array<Group, kMaxLen + 1> g{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto& e = g[kNames[i].size()];
    // first == last marks a length not seen yet. Length 9 starts at index 2 and ends as {2, 5},
    // covering draft_get, app_about and app_print.
    if (e.first == e.last) e.first = static_cast<std::uint8_t>(i);
    e.last = static_cast<std::uint8_t>(i + 1);
  }
  return g;
}
constexpr auto kGroups = make_groups();

constexpr bool sorted_by_length() {
  for (std::size_t i = 1; i < kNames.size(); ++i)
    if (kNames[i - 1].size() > kNames[i].size()) return false;
  return true;
}
// One range per length works only on a sorted table; a stray name would stretch its group over
// names of other lengths.
static_assert(sorted_by_length());
static_assert(kGroups[7].first == kGroups[7].last, "no command is 7 bytes long");

template <class W>
W load(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Equal names of one length L >= 4, compared in machine words; the last word overlaps the one
// before it when L is not a multiple of the word.
bool same(const char* a, const char* b, std::size_t len) {
  if (len < 8) {
    // For 6 bytes the two loads cover bytes 0-3 and 2-5.
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + len - 4) == load<std::uint32_t>(b + len - 4);
  }
  std::size_t i = 0;
  // At length 13 this compares bytes 0-7 and the final load bytes 5-12; at 16 the strict `<`
  // leaves bytes 8-15 to that load.
  for (; i + 8 < len; i += 8)
    if (load<std::uint64_t>(a + i) != load<std::uint64_t>(b + i)) return false;
  return load<std::uint64_t>(a + len - 8) == load<std::uint64_t>(b + len - 8);
}

}  // namespace

std::string_view command_name(Command c) { return kNames[static_cast<std::size_t>(c)]; }

std::optional<Command> match_command(std::string_view name) noexcept {
  const std::size_t len = name.size();
  if (len < kMinLen || len > kMaxLen) return std::nullopt;
  const Group g = kGroups[len];
  for (std::size_t i = g.first; i < g.last; ++i)
    if (same(name.data(), kNames[i].data(), len)) return static_cast<Command>(i);
  return std::nullopt;
}

// Returns false, running nothing, for an unknown name, an empty handler slot or an empty spawn.
// True means only that the call was handed over.
bool dispatch_command(Invoke invoke, const HandlerTable& handlers, const Spawn& spawn) {
  auto c = match_command(invoke.command);
  if (!c) return false;
  Handler h = handlers[static_cast<std::size_t>(*c)];
  if (!h || !spawn) return false;
  // The closure owns both handler and request, so it may outlive this call; it moves the request
  // out, so it can run just once.
  spawn([h, inv = std::move(invoke)]() mutable { h(std::move(inv)); });
  return true;
}

std::string not_found_json(std::string_view name) {
  std::string text = "Command ";
  text += name;
  text += " not found";
  return json_string(text);
}

}  // namespace morvane::ipc
