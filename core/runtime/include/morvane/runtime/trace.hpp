// Trace events of the program: a level, a target naming the part that traced, a message and
// a few named fields; any library may trace. Nothing is recorded unless a sink is installed
// (the shell routes them to its log; tests install one to observe them). Passwords never go into a trace: the texts
// marked with `trace_secret` are blotted out of every event before a sink sees it.
// Safe to call from any thread; the sink is called on the tracing thread, outside any lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::runtime {

enum class TraceLevel { Debug, Info, Warn, Error };

// "debug", "info", "warn", "error".
std::string_view trace_level_name(TraceLevel level);
// One of the four names (any letter case, blanks around ignored; "warning" too); nothing else.
std::optional<TraceLevel> parse_trace_level(std::string_view text);

struct TraceEvent {
  TraceLevel level = TraceLevel::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using TraceSink = std::function<void(const TraceEvent&)>;

// Installs the process's sink (an empty function removes it); returns the previous one.
TraceSink set_trace_sink(TraceSink sink);

// Marks a text (a password as the user typed it or the store gave it) that no trace may carry,
// with the forms it is sent in (percent-encoded, escaped in JSON or XML): from now on every
// occurrence in a message or a field value becomes kRedacted. A secret shorter than
// kShortSecret characters (or one of its forms) is blotted out only where it stands as a whole
// token, not inside a longer word: blotting every "ab" in ordinary text would both give it away
// and ruin the log. Empty texts are ignored.
void trace_secret(std::string_view secret);
// trace_secret of the password, and of the forms that carry the pair: the base64 of
// "user:password" (HTTP Basic) and of "\0user\0password" (SASL PLAIN).
void trace_credentials(std::string_view user, std::string_view password);
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::size_t kShortSecret = 8;

// The text with every e-mail address in it ("local@domain") replaced by kRedacted, for texts
// that may quote one (an error from a server or the store) on their way to a trace.
std::string without_addresses(std::string_view text);

void trace(TraceLevel level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace morvane::runtime
