// Hostile answers against the engine's one budget of answer memory: a server on 127.0.0.1 that
// sends huge bodies slowly on several folders at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "activesync/eas_sync.hpp"
#include "eas_engine_fixture.hpp"

namespace morvane::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The process's resident size, or its peak since the last reset, in bytes.
std::size_t resident_bytes(std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size())) << 10;
  }
  return 0;
}
bool reset_resident_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

class AnswerMemory : public EasEngineTest {};

TEST_F(AnswerMemory, HugeSlowAnswersOnSeveralFoldersStayWithinTheBudget) {
  constexpr std::size_t kFolders = 4;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  constexpr std::size_t kBlocks = 40;  // 40 MiB an answer, 160 MiB in all
  answer_memory = std::size_t{16} << 20;
  // Not a document: the folder fails once the whole answer has been read and decoding starts.
  const std::string block(kBlock, 'x');
  FakeEas server([&](const std::string& cmd, const Element&) -> Response {
    if (cmd != "Sync") return {500, {}, ""};
    Response r{200, {}, block};
    r.repeat = kBlocks;
    r.pace = 10ms;
    return r;
  });
  start(server.url(), "14.1", true, kFolders);
  std::vector<std::int64_t> folders;
  for (std::size_t i = 0; i < kFolders; ++i) {
    const std::string id = "f" + std::to_string(i);
    folders.push_back(add_folder(id, "Folder " + id, model::FolderKind::User, 12));
  }

  ASSERT_TRUE(reset_resident_peak());
  const std::size_t before = resident_bytes();
  std::vector<std::future<model::Result<void>>> syncs;
  for (const std::int64_t folder : folders) {
    syncs.push_back(boost::asio::co_spawn(engine->lanes().executor(lane::background),
                                          sync_folder(engine, rt, folder), boost::asio::use_future));
  }
  for (auto& f : syncs) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    auto r = f.get();
    // Each answer arrived whole (spooled, not refused) and reached the decoder.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("WBXML: ")) << r.error().message;
  }
  const std::size_t peak = resident_bytes("VmHWM:");
  EXPECT_EQ(server.count("Sync"), kFolders);

  const std::size_t margin = std::size_t{48} << 20;
  EXPECT_LT(peak - std::min(peak, before), answer_memory + margin)
      << "resident growth while " << kFolders << " answers of " << kBlock * kBlocks << " bytes arrived at once";
  EXPECT_EQ(engine->answer_budget()->in_use(), 0u);
  // The files had no names: nothing is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(data / "tmp"));
}

}  // namespace
}  // namespace morvane::engine
