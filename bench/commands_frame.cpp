// The command frame's own cost for messages_page: reading the arguments, registering the
// request id, racing the operation, releasing the id and writing the answer, against a backend
// that answers at once with a page of 50, 100 or 1,000 rows. "backend" is that backend awaited
// alone (what the frame adds is frame minus backend); the peer parses the same argument text
// with nlohmann-json and dumps the same rows as nlohmann values.
//
// The heap is kept from shrinking between iterations (as in a long-running program): otherwise
// every half-megabyte answer starts on freshly faulted pages, and on a virtual machine those
// faults, not the code, are what is timed (ten times the figures, for ours and the peer alike).
// Run with MORVANE_BENCH_DEFAULT_HEAP=1 to time with glibc's defaults.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/commands/app_state.hpp"
#include "morvane/commands/handlers.hpp"
#include "morvane/ipc/writers.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "ratio.hpp"

namespace {

// The bool exists so that its initializer runs during static initialization, before main starts
// the benchmarks and their large allocations. Only the presence of the variable counts, so setting
// it to 0 or to an empty value also leaves glibc's defaults in place.
const bool kSteadyHeap = [] {
  if (std::getenv("MORVANE_BENCH_DEFAULT_HEAP")) return false;
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  // Each time the heap grows it asks for 64 MiB more than needed, so later growth seldom reaches
  // the kernel.
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}();

namespace asio = boost::asio;
namespace model = morvane::model;
namespace ipc = morvane::ipc;
namespace commands = morvane::commands;
using morvane::backend::testing::FakeBackend;

// The two raw strings join into one JSON object. The limit of 1000 doesn't set the page size: the
// fake backend ignores the request and returns the rows its Setup was built with.
constexpr const char* kArgs =
    R"({"req":{"account_id":1,"folder_id":2,"sort":{"field":"date","dir":"desc"},"offset":0,"limit":1000},)"
    R"("request_id":41})";

// Rows depend on their index alone, so benchmarks given the same count work on equal data.
model::Page<model::MessageSummary> make_page(int rows) {
  model::Page<model::MessageSummary> page;
  // Fixed whatever the row count: a 50-row page still reports 100,000, like one window of a large
  // folder.
  page.total = 100'000;
  for (int i = 0; i < rows; ++i) {
    model::MessageSummary m;
    m.id = 1'000'000 + i;
    m.account_id = 1;
    m.folder_id = 2;
    m.from = model::Addr::make("Sender " + std::to_string(i % 700), "sender" + std::to_string(i % 700) + "@example.org");
    m.to_preview = "Me <me@example.org>";
    // The quotes force the JSON writers to escape, and the dash puts a multi-byte character in
    // every subject.
    m.subject = "Re: topic " + std::to_string(i * 7 % 3000) + " — quarterly \"numbers\"";
    m.preview = "A short preview of the message body, as the list shows it, about a hundred characters long.";
    m.date = 1'700'000'000'000 + i * 60'000;
    m.read = i % 3 != 0;
    m.flagged = i % 10 == 0;
    m.has_attachments = i % 5 == 0;
    m.size = 20'000 + static_cast<std::uint64_t>(i);
    // Three rows share a conversation: rows 0 to 2 get conv-0, rows 3 to 5 get conv-1. With the
    // read rule above, the first row of each is the unread one.
    m.conversation_id = "conv-" + std::to_string(i / 3);
    m.keywords = {"work"};
    m.key = "AAMkAGI2" + std::to_string(i);
    page.items.push_back(std::move(m));
  }
  return page;
}

// The context is declared first and so destroyed last, after the state that holds its executor.
// The backend's callback captures this, so a Setup must stay where it was built; the io_context
// member already rules out copying and moving.
struct Setup {
  asio::io_context ctx;
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  std::shared_ptr<commands::AppState> state = std::make_shared<commands::AppState>();
  model::Page<model::MessageSummary> page;
  // Parsed once here, outside the timed loop; BM_Frame hands this value to each command, while
  // BM_Nlohmann parses the text in every iteration.
  ipc::Value args = ipc::Value::parse(kArgs);

  explicit Setup(int rows) : page(make_page(rows)) {
    // Returning the member copies the whole page on each call. BM_Frame and BM_Backend both pay
    // for that, so it drops out when one is subtracted from the other.
    fake->on_messages_page = [this](model::MessagesPageReq) -> model::Result<model::Page<model::MessageSummary>> {
      return page;
    };
    state->backend = fake;
    // Work given to this executor waits until the benchmark thread calls ctx.run().
    state->executor = ctx.get_executor();
    state->blocking = std::make_shared<morvane::runtime::BlockingPool>("bench-io", 1);
    commands::fill_defaults(*state);
  }
};

void BM_Frame(benchmark::State& st) {
  Setup s(static_cast<int>(st.range(0)));
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::optional<ipc::Reply> reply;
    // The resolver writes to the local reply by reference, so ctx.run() has to finish the command
    // before the iteration ends.
    ipc::Invoke inv{"main", "messages_page", ipc::Body{s.args}, {},
                    ipc::Resolver([&](ipc::Reply r) { reply = std::move(r); })};
    commands::run_command(s.state, std::move(inv));
    // Once run() has used up its work the context counts as stopped, and the next run() would
    // return at once without an answer; restart() clears that.
    s.ctx.restart();
    s.ctx.run();
    // SkipWithError doesn't leave the loop body, so the next line still has to allow for an empty
    // reply.
    if (!reply || !reply->ok) st.SkipWithError("no answer");
    bytes = reply ? reply->json.size() : 0;
    benchmark::DoNotOptimize(reply);
  }
  st.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Backend(benchmark::State& st) {
  Setup s(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    std::optional<model::Result<model::Page<model::MessageSummary>>> out;
    model::MessagesPageReq req;
    // The coroutine refers to out and req in this iteration's scope; that holds because ctx.run()
    // below drives it to its end first.
    asio::co_spawn(
        s.ctx,
        [&]() -> asio::awaitable<void> {
          model::MessagesPageReq r = req;
          out.emplace(co_await s.fake->messages_page(std::move(r)));
        },
        asio::detached);
    s.ctx.restart();
    s.ctx.run();
    benchmark::DoNotOptimize(out);
  }
}

void BM_Nlohmann(benchmark::State& st) {
  auto page = make_page(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto args = nlohmann::json::parse(kArgs);
    const auto& req = args.at("req");
    auto account_id = req.at("account_id").get<std::int64_t>();
    auto folder_id = req.at("folder_id").get<std::int64_t>();
    auto field = req.at("sort").at("field").get<std::string>();
    auto offset = req.at("offset").get<std::uint32_t>();
    auto limit = req.at("limit").get<std::uint32_t>();
    auto id = args.at("request_id").get<std::uint64_t>();
    // Using the values read keeps the compiler from dropping the lookups above.
    benchmark::DoNotOptimize(account_id + folder_id + offset + limit + static_cast<std::int64_t>(id));
    benchmark::DoNotOptimize(field);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& m : page.items) {
      // nlohmann turns a braced list into an object when each element is a pair starting with a
      // string, which is how the nested sender becomes one too. The conversation_id can be
      // dereferenced because make_page sets it on every row.
      nlohmann::json row = {{"id", m.id},
                            {"account_id", m.account_id},
                            {"folder_id", m.folder_id},
                            {"from", {{"name", *m.from.name}, {"email", m.from.email}}},
                            {"to_preview", m.to_preview},
                            {"subject", m.subject},
                            {"preview", m.preview},
                            {"date", m.date},
                            {"read", m.read},
                            {"flagged", m.flagged},
                            {"has_attachments", m.has_attachments},
                            {"importance", "normal"},
                            {"size", m.size},
                            {"conversation_id", *m.conversation_id},
                            {"last_verb", nullptr},
                            {"keywords", m.keywords},
                            {"key", m.key}};
      items.push_back(std::move(row));
    }
    nlohmann::json out = {{"total", page.total}, {"items", std::move(items)}};
    std::string text = out.dump();
    benchmark::DoNotOptimize(text);
  }
}

// Times the writer on a ready page, with no command, context or backend call around it.
void BM_Writer(benchmark::State& st) {
  auto page = make_page(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto text = ipc::message_page_response_json(page);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_Writer)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Backend)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nlohmann)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The names must match the registrations above, argument included: BM_Frame/50 is BM_Frame with
// Arg(50). Renaming a benchmark or changing its row counts means changing them here as well.
const bool kCompared = [] {
  morvane::bench::compare("frame-50-rows vs nlohmann", "BM_Frame/50", "BM_Nlohmann/50");
  morvane::bench::compare("frame-100-rows vs nlohmann", "BM_Frame/100", "BM_Nlohmann/100");
  morvane::bench::compare("frame-1000-rows vs nlohmann", "BM_Frame/1000", "BM_Nlohmann/1000");
  return true;
}();

}  // namespace
