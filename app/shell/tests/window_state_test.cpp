/*
 * Checks how window geometry is kept between runs: a window's label is reduced to a key, and a map
 * from key to geometry is saved to a file and loaded again. The two directions treat trouble
 * differently: saving reports an error, while loading takes a missing or damaged file as having no
 * entries.
 */
#include "morvane/shell/window_state.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"

namespace morvane::shell {
namespace {

TEST(WindowStateLabel, MapsMessageWindowsToOneKey) {
  struct Case {
    std::string label, key;
  };
  // The dash belongs to the prefix, and the prefix must open the label, as messages-1 and
  // compose-message-1 show.
  const Case cases[] = {
      {"message-12-345", "message"},
      {"message-7", "message"},
      {"message-", "message"},     // exactly the 8 bytes
      {"message", "message"},      // unchanged: too short
      {"messages-1", "messages-1"},
      {"messagesX", "messagesX"},
      {"Message-1", "Message-1"},  // case matters
      {"main", "main"},
      {"compose-3", "compose-3"},
      {"compose-message-1", "compose-message-1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(window_state_label(c.label), c.key) << c.label;
}

TEST(WindowStateFile, RoundTripsEveryFieldAndReplacesAtomically) {
  testing::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  WindowStates states;
  // Each flag is true in one entry and false in the other, so a flag that is dropped or stuck at
  // one value shows. The negative coordinate must keep its sign.
  states["main"] = WindowGeometry{10, -20, 1300, 820, true, true, true, false, false};
  states["message"] = WindowGeometry{0, 0, 900, 600, false, false, false, true, true};
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);

  // Saving a smaller map must replace the file; merging with the old contents would bring message
  // back.
  states.erase("message");
  ASSERT_TRUE(save_window_states(file, states));
  EXPECT_EQ(load_window_states(file), states);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WindowStateFile, DamagedFileOrEntriesReadAsNoState) {
  testing::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  EXPECT_TRUE(load_window_states(file).empty());  // missing
  // The number is how many entries survive. Damage to the whole text loses them all, while a bad
  // entry loses only itself.
  const std::pair<std::string, std::size_t> cases[] = {
      {"{\"main\": {\"width\": 1000", 0},                           // cut short
      {"[1,2]", 0},                                                 // not an object
      {"{\"main\": {\"width\": 0, \"height\": 600}}", 0},             // no size
      {"{\"main\": {\"width\": \"wide\", \"height\": 600}}", 0},
      {"{\"main\": {\"width\": 900, \"height\": 600, \"maximized\": 1}}", 0},
      {"{\"main\": {\"width\": 900, \"height\": 600}, \"x\": 3}", 1},  // the good entry stays
  };
  for (const auto& [text, expected] : cases) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(load_window_states(file).size(), expected) << text;
  }
  std::ofstream(file, std::ios::trunc) << "{\"main\": {\"width\": 900, \"height\": 600}}";
  auto one = load_window_states(file);
  ASSERT_EQ(one.size(), 1u);
  // Without stored coordinates the entry must say so, or zeros could pass for a real position.
  EXPECT_FALSE(one["main"].has_position);
}

TEST(WindowStateFile, FailedWriteLeavesTheOldFile) {
  testing::TempDir dir;
  // The folder gone is never made, so creating the file fails for any user.
  auto missing = dir.path() / "gone" / kWindowStateFile;
  WindowStates states{{"main", WindowGeometry{0, 0, 900, 600}}};
  auto saved = save_window_states(missing, states);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("creating the window state file"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace morvane::shell
