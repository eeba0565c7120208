// The command dispatcher: matches an IPC call's command name against the fixed table of the
// program's 63 commands and hands the whole call to that command's handler as a detached task.
// Stateless; safe to call from any thread, any number of times at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/ipc/invoke.hpp"

namespace morvane::ipc {

// The commands, in the order of the table (by name length).
enum class Command : std::uint8_t {
  search,
  sync_now,
  draft_get,
  app_about,
  app_print,
  draft_save,
  account_add,
  message_get,
  drafts_open,
  draft_close,
  outbox_list,
  import_file,
  sync_status,
  account_list,
  folders_list,
  unified_page,
  draft_attach,
  draft_detach,
  draft_delete,
  compose_send,
  outbox_retry,
  event_create,
  event_update,
  event_delete,
  export_event,
  settings_get,
  settings_set,
  update_later,
  messages_page,
  messages_move,
  messages_junk,
  outbox_cancel,
  contacts_page,
  import_commit,
  export_events,
  licences_list,
  update_status,
  account_update,
  account_remove,
  request_cancel,
  calendar_range,
  contact_create,
  contact_update,
  contact_delete,
  export_contact,
  pim_draft_save,
  pim_draft_list,
  update_restart,
  attachment_save,
  attachment_path,
  attachment_open,
  messages_delete,
  meeting_respond,
  export_contacts,
  update_download,
  account_rebuild,
  pim_draft_delete,
  update_check_now,
  occurrence_delete,
  messages_set_flags,
  recipients_suggest,
  compose_stage_bytes,
  remote_content_allow,
};

inline constexpr std::size_t kCommandCount = 63;

// The command's name as the front-end sends it.
std::string_view command_name(Command c);

// Exact, case-sensitive match; allocates nothing.
std::optional<Command> match_command(std::string_view name) noexcept;

// A command's handler: owns the call from here on and answers it through its resolver. Handlers
// capture nothing; what they need (backend, registry, staging folder) is reached from the state
// the shell set up.
using Handler = void (*)(Invoke);
using HandlerTable = std::array<Handler, kCommandCount>;

// Runs a task detached on the shell's run time; nothing waits for it.
using Spawn = std::function<void(std::function<void()>)>;

// True when a handler task now owns the call. False when the name is not a command (or its slot
// is still empty): the call is dropped unanswered and the shell rejects it with
// not_found_json(name).
bool dispatch_command(Invoke invoke, const HandlerTable& handlers, const Spawn& spawn);

// "Command {name} not found" as a JSON string value.
std::string not_found_json(std::string_view name);

}  // namespace morvane::ipc
