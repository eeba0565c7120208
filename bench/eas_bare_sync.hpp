// The bare ActiveSync client loop of the SOGo benchmarks, and their harness start: one new
// device's FolderSync, then the Inbox from key "0" in windows of 100, each item read as an
// e-mail with its preview. Needs root and the servers of the integration harness.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/testing/run.hpp"
#include "proc_status.hpp"
#include "sogo_harness.hpp"

namespace morvane::bench {

using eas::integration::SogoHarness;

// The harness with `fills` ("user=count"); says why and ends the program (status 0) where the
// servers cannot run, or with status 1 when they do not start.
inline std::unique_ptr<SogoHarness> start_sogo_or_exit(const char* program, std::vector<std::string> fills) {
  if (auto why = SogoHarness::unavailable()) {
    std::fprintf(stderr, "%s: %s\n", program, why->c_str());
    std::exit(0);
  }
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  auto started = SogoHarness::start(std::move(fills), std::chrono::seconds(300));
  if (!started) {
    std::fprintf(stderr, "%s: %s\n", program, started.error().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

// A new device `device_id` of `user`: FolderSync, then the whole Inbox. The items read.
inline std::size_t bare_first_inbox_sync(boost::asio::io_context& io, const SogoHarness& harness,
                                         const std::string& user, const std::string& device_id,
                                         std::size_t& preview_bytes) {
  using morvane::testing::run_on;
  eas::EasConfig c;
  c.url = harness.url();
  c.user = user;
  c.password = SogoHarness::password(user);
  c.device_id = device_id;
  c.device_type = "MorvaneBench";
  c.user_agent = "Morvane-bench/1.0";
  c.timeout = std::chrono::seconds(120);
  c.extra_ca_pem = harness.ca_pem();
  auto client = eas::EasClient::create(io.get_executor(), c);
  if (!client) throw std::runtime_error(client.error().to_string());
  auto folders = run_on(io, eas::folder_sync(*client, "0"));
  if (!folders) throw std::runtime_error(folders.error().to_string());
  std::string inbox;
  for (const auto& f : folders->adds)
    if (f.folder_type == 2) inbox = f.server_id;
  eas::SyncRequest r;
  r.collection_id = inbox;
  r.sync_key = "0";
  auto first = run_on(io, eas::sync_collection(*client, r));
  if (!first) throw std::runtime_error(first.error().to_string());
  std::string key = first->sync_key;
  std::size_t items = 0;
  for (;;) {
    eas::SyncRequest next;
    next.collection_id = inbox;
    next.sync_key = key;
    next.get_changes = true;
    next.window_size = 100;
    next.filter_type = 0;
    eas::SyncBodyPreference plain;
    plain.body_type = 1;
    plain.truncation_size = 4096;
    next.body_preferences.push_back(plain);
    auto answer = run_on(io, eas::sync_collection(*client, next));
    if (!answer) throw std::runtime_error(answer.error().to_string());
    for (const auto& item : answer->adds) {
      preview_bytes += eas::preview_text(eas::email_from_eas(item.data)).size();
      ++items;
    }
    if (!answer->sync_key.empty()) key = answer->sync_key;
    if (!answer->more_available || answer->adds.empty()) break;
  }
  return items;
}

// The bare loop as a benchmark's body: one new device "{prefix}{n}" per iteration, each run
// checked for `expected` items; `timed`, when set, gets each run's wall and CPU seconds. Sets
// the "items/s" counter and gives the items of the last run.
inline std::size_t bare_sync_runs(benchmark::State& state, const SogoHarness& harness, const std::string& user,
                                  const std::string& device_prefix, int& device, std::size_t expected,
                                  const std::function<void(double wall, double cpu)>& timed = {}) {
  boost::asio::io_context io;
  std::size_t items = 0, preview_bytes = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    items = bare_first_inbox_sync(io, harness, user, device_prefix + std::to_string(++device), preview_bytes);
    if (timed)
      timed(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), process_cpu_seconds() - cpu0);
    if (items != expected) {
      state.SkipWithError(("synced " + std::to_string(items) + " items").c_str());
      break;
    }
  }
  benchmark::DoNotOptimize(preview_bytes);
  state.counters["items/s"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate);
  return items;
}

}  // namespace morvane::bench
