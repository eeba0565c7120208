/*
 * Hands trace events to one process-wide sink, which can be swapped at any time from any thread.
 * The mutex guards only the shared pointer to the sink, not the sink's own work.
 */
#include "morvane/engine/trace.hpp"

#include <memory>
#include <mutex>

namespace morvane::engine {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

// Shared so that a trace in flight keeps the sink it started with.
std::shared_ptr<TraceSink>& sink_slot() {
  static std::shared_ptr<TraceSink> sink;
  return sink;
}

}  // namespace

TraceSink set_trace_sink(TraceSink sink) {
  std::shared_ptr<TraceSink> next = sink ? std::make_shared<TraceSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  auto prev = std::exchange(sink_slot(), std::move(next));
  return prev ? *prev : TraceSink();
}

void trace(TraceLevel level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields) {
  // The sink is called after the lock is released, so it may itself call trace or set_trace_sink.
  std::shared_ptr<TraceSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) return;
  (*sink)(TraceEvent{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace morvane::engine
