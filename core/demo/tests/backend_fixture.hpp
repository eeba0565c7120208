// A MockBackend over a private temporary folder, with its operations run to completion on a
// single-threaded io_context.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "morvane/demo/mock_backend.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::demo::testing {

struct BackendFixture : ::testing::Test {
  boost::asio::io_context ctx;
  runtime::BlockingPool pool{"demo-test", 1};
  morvane::testing::TempDir tmp{"demo-backend"};
  const std::filesystem::path dir = tmp.path();
  std::unique_ptr<MockBackend> b;

  void SetUp() override {
    b = std::make_unique<MockBackend>(0.02, pool, dir / "mock");
  }
  void TearDown() override {
    // The backend uses the pool and a folder inside tmp, so it is destroyed while both still
    // exist.
    b.reset();
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The optional lets T do without a default constructor. The coroutine refers to out and op on
    // this stack frame, so ctx must finish the work before the method returns.
    std::optional<T> out;
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        boost::asio::detached);
    // A context that has run out of work stays stopped, and a second run() would return at once
    // without this.
    ctx.restart();
    ctx.run();
    // Holds a value only if op finished without throwing before ctx ran out of work.
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(ctx, std::move(op), boost::asio::detached);
    ctx.restart();
    ctx.run();
  }
  std::vector<backend::CoreEvent> drain(runtime::BroadcastReceiver<backend::CoreEvent>& rx) {
    std::vector<backend::CoreEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
};

}  // namespace morvane::demo::testing
