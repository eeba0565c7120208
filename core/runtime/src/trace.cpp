#include "morvane/runtime/trace.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <set>

namespace morvane::runtime {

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

// The marked secrets, longest first so that a secret containing another is blotted out whole.
struct LongerFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};
std::set<std::string, LongerFirst>& secrets() {
  static std::set<std::string, LongerFirst> s;
  return s;
}

void blot(std::string& text, const std::set<std::string, LongerFirst>& marked) {
  for (const std::string& secret : marked) {
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), kRedacted);
      at += kRedacted.size();
    }
  }
}

// Field names whose values are credentials whatever they hold.
bool secret_field(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : {"password", "passwd", "secret", "token", "authorization", "cookie"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view trace_level_name(TraceLevel level) {
  switch (level) {
    case TraceLevel::Debug:
      return "debug";
    case TraceLevel::Info:
      return "info";
    case TraceLevel::Warn:
      return "warn";
    case TraceLevel::Error:
      return "error";
  }
  return "info";
}

std::optional<TraceLevel> parse_trace_level(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return TraceLevel::Debug;
  if (lower == "info") return TraceLevel::Info;
  if (lower == "warn" || lower == "warning") return TraceLevel::Warn;
  if (lower == "error") return TraceLevel::Error;
  return std::nullopt;
}

TraceSink set_trace_sink(TraceSink sink) {
  std::shared_ptr<TraceSink> next = sink ? std::make_shared<TraceSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  auto prev = std::exchange(sink_slot(), std::move(next));
  return prev ? *prev : TraceSink();
}

void trace_secret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(sink_mutex());
  secrets().emplace(secret);
}

void trace(TraceLevel level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields) {
  std::shared_ptr<TraceSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
    if (!sink) return;
    blot(message, secrets());
    for (auto& [name, value] : fields) {
      if (secret_field(name)) {
        value = kRedacted;
      } else {
        blot(value, secrets());
      }
    }
  }
  (*sink)(TraceEvent{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace morvane::runtime
