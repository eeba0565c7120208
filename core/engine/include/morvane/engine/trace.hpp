// Trace events of the engine: a level, a target naming the part of the engine, a message and
// a few named fields. Nothing is recorded unless a sink is installed (the shell may route them
// to its log; tests install one to observe them). Passwords never go into a trace.
// Safe to call from any thread; the sink is called on the tracing thread, outside any lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::engine {

enum class TraceLevel { Debug, Info, Warn, Error };

struct TraceEvent {
  TraceLevel level = TraceLevel::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

using TraceSink = std::function<void(const TraceEvent&)>;

// Installs the process's sink (an empty function removes it); returns the previous one.
TraceSink set_trace_sink(TraceSink sink);

void trace(TraceLevel level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields = {});

}  // namespace morvane::engine
