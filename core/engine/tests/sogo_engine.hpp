// The engine on the SOGo harness, for the engine's SOGo tests: the harness (the shared one that
// CTest's fixture names in MORVANE_SOGO_DIR, else a private one), a harness user's account on a
// fresh data folder, the engine on that folder, and a second ActiveSync device of the same user
// that reads back what the engine wrote.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/testing/run.hpp"

#include "activesync/eas_sync.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "lmtp_deliver.hpp"
#include "sogo_harness.hpp"
#include "sogo_suite.hpp"

namespace morvane::engine::sogo {

using eas::integration::SogoHarness;
using eas::integration::SogoSuite;

// Loopback traffic must not go through a proxy of the environment.
inline void clear_proxy_environment() { eas::integration::clear_proxy_environment(); }

inline std::expected<std::unique_ptr<SogoHarness>, std::string> open_harness() {
  return eas::integration::open_harness();
}

// Adds the account of harness user `user` to the app database in `data` (made when missing);
// its id. The password goes into `secrets` when given.
inline model::Result<std::int64_t> add_account(const SogoHarness& harness, const std::filesystem::path& data,
                                               const std::string& user, const std::string& display_name,
                                               SecretStore* secrets) {
  std::filesystem::create_directories(data);
  auto db = store::AppDb::open(data);
  if (!db) return std::unexpected(db.error());
  model::Account a;
  a.email = SogoHarness::address(user);
  a.display_name = display_name;
  a.server_url = harness.url();
  auto id = (*db)->add_account(a, user);
  if (!id) return std::unexpected(id.error());
  if (secrets) {
    if (auto set = secrets->set(*id, SogoHarness::password(user)); !set) return std::unexpected(set.error());
  }
  return *id;
}

// The engine on `data` for the harness; `adjust` may change its configuration (a test's shorter
// waits) before it starts.
inline model::Result<std::shared_ptr<Engine>> start_engine(const SogoHarness& harness,
                                                          const std::filesystem::path& data,
                                                          std::shared_ptr<SecretStore> secrets,
                                                          const std::function<void(EngineConfig&)>& adjust = {}) {
  EngineConfig c;
  c.data_dir = data;
  c.app_version = "0.1.2";
  c.git_commit = "test";
  c.secrets = std::move(secrets);
  c.extra_ca = harness.ca_pem();
  c.start_tasks = false;
  if (adjust) adjust(c);
  return Engine::start(std::move(c));
}

// Runs `op` on the engine's background lane and waits for its result.
template <class Op>
auto on_lane(Engine& engine, Op op) {
  return boost::asio::co_spawn(engine.lanes().executor(lane::background), std::move(op), boost::asio::use_future)
      .get();
}

// Runs `op` on the engine's background lane and waits at most `limit` for it; past that the
// case fails and the account's runtime is shut down, which ends the operation.
template <class T>
T on_lane_within(Engine& engine, AccountRuntime& rt, boost::asio::awaitable<T> op,
                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto f = boost::asio::co_spawn(engine.lanes().executor(lane::background), std::move(op), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end in time";
    rt.shut_down();
    f.wait();
  }
  return f.get();
}

// An engine on the harness with the runtime of one of its accounts.
struct Running {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
};

// start_engine on `data`, then the runtime of `account` brought up from the server. On a
// failure the engine is shut down again.
inline model::Result<Running> start_and_bring_up(const SogoHarness& harness, const std::filesystem::path& data,
                                                 std::shared_ptr<SecretStore> secrets, std::int64_t account,
                                                 std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto e = start_engine(harness, data, std::move(secrets));
  if (!e) return std::unexpected(e.error());
  Running running{*e, nullptr};
  auto r = running.engine->runtime(account);
  if (!r) {
    running.engine->shutdown();
    return std::unexpected(r.error());
  }
  running.rt = *r;
  auto up = on_lane_within(*running.engine, *running.rt, eas_bring_up(running.engine, running.rt), limit);
  if (!up) {
    running.engine->shutdown();
    return std::unexpected(up.error());
  }
  return running;
}

// A second device of `user`: its own DeviceId, so its own sync relationships.
inline std::expected<std::shared_ptr<eas::EasClient>, eas::EasError> second_device(
    boost::asio::io_context& io, const SogoHarness& harness, const std::string& user, const std::string& device_id) {
  eas::EasConfig dc;
  dc.url = harness.url();
  dc.user = user;
  dc.password = SogoHarness::password(user);
  dc.device_id = device_id;
  dc.device_type = "MorvaneTest";
  dc.user_agent = "Morvane-test/1.0";
  dc.timeout = std::chrono::seconds(30);
  dc.extra_ca_pem = harness.ca_pem();
  return eas::EasClient::create(io.get_executor(), dc);
}

// The server id of the device's first folder of ActiveSync type `type`; empty when none.
inline std::string collection_of_type(boost::asio::io_context& io, const std::shared_ptr<eas::EasClient>& c,
                                      std::uint32_t type) {
  auto folders = morvane::testing::run_on(io, eas::folder_sync(c, "0"));
  if (!folders) return {};
  for (const auto& f : folders->adds) {
    if (f.folder_type == type) return f.server_id;
  }
  return {};
}

using eas::integration::lmtp_deliver;

// A new sync relationship on the collection, and every item in it.
inline std::vector<eas::SyncItem> read_all(boost::asio::io_context& io, const std::shared_ptr<eas::EasClient>& c,
                                           const std::string& collection) {
  eas::SyncRequest first;
  first.collection_id = collection;
  first.sync_key = "0";
  auto r0 = morvane::testing::run_on(io, eas::sync_collection(c, first));
  if (!r0) {
    ADD_FAILURE() << "second device: " << r0.error().to_string();
    return {};
  }
  std::string key = r0->sync_key;
  std::vector<eas::SyncItem> items;
  for (int round = 0; round < 50; ++round) {
    eas::SyncRequest next;
    next.collection_id = collection;
    next.sync_key = key;
    next.get_changes = true;
    next.window_size = 100;
    auto r = morvane::testing::run_on(io, eas::sync_collection(c, next));
    if (!r) {
      ADD_FAILURE() << "second device: " << r.error().to_string();
      break;
    }
    if (!r->sync_key.empty()) key = r->sync_key;
    for (auto& item : r->adds) items.push_back(std::move(item));
    if (!r->more_available) break;
  }
  return items;
}

}  // namespace morvane::engine::sogo
