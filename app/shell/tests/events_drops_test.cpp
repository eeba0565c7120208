// The per-view event registry and the paths a native drop names.
#include <gtest/gtest.h>

#include "morvane/shell/event_registry.hpp"
#include "morvane/shell/file_drop.hpp"

namespace morvane::shell {
namespace {

using Reg = EventRegistry::Registration;

TEST(EventRegistry, TargetsAndOrder) {
  EventRegistry r;
  // An empty target matches whatever label is asked for, so this listener shows up for both
  // "compose-1" and "main" below.
  auto any = r.listen("mail://new", {}, 10);
  auto own = r.listen("mail://new", {EventTarget::Kind::Window, "compose-1"}, 11);
  auto other = r.listen("mail://new", {EventTarget::Kind::WebviewWindow, "main"}, 12);
  r.listen("sync://progress", {}, 13);
  // Each expected pair is the id that listen returned and the number passed as its last argument,
  // in the order of registration.
  EXPECT_EQ(r.matching("mail://new", "compose-1"), (std::vector<Reg>{{any, 10}, {own, 11}}));
  EXPECT_EQ(r.matching("mail://new", "main"), (std::vector<Reg>{{any, 10}, {other, 12}}));
  EXPECT_TRUE(r.matching("mail://old", "main").empty());
  r.unlisten("sync://progress", any);  // another event's id: nothing happens
  EXPECT_EQ(r.matching("mail://new", "compose-1").size(), 2u);
  r.unlisten("mail://new", any);
  EXPECT_EQ(r.matching("mail://new", "compose-1"), (std::vector<Reg>{{own, 11}}));
  EXPECT_TRUE(r.listens("sync://progress"));
  // The sync listener was the fourth registered and has id 4: ids count from 1 across the whole
  // registry, not per event name.
  r.unlisten("sync://progress", 4);
  EXPECT_FALSE(r.listens("sync://progress"));
}

TEST(EventRegistry, AnUnlistenAheadOfItsListenIsHonouredWhenItComes) {
  EventRegistry r;
  auto first = r.listen("x", {}, 1);
  r.unlisten("x", first + 1);  // not handed out yet
  // The early unlisten is used up here: the listener still gets its id, but it is not in the
  // matches.
  auto second = r.listen("x", {}, 2);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(r.matching("x", "main"), (std::vector<Reg>{{first, 1}}));
  // Only once, and ids far ahead are not remembered.
  auto third = r.listen("x", {}, 3);
  r.unlisten("x", 1u << 30);
  EXPECT_EQ(r.matching("x", "main"), (std::vector<Reg>{{first, 1}, {third, 3}}));
}

// The accepted lines have an empty host or localhost, and the scheme may be in capitals. Another
// host, a relative path, an encoded NUL or a query drops just that line, and the last line needs
// no line break.
TEST(FileDrop, OnlyLocalFileUrisBecomePaths) {
  std::string list =
      "# a comment\r\n"
      "file:///tmp/a%20b.txt\r\n"
      "file://localhost/home/u/r%C3%A9sum%C3%A9.pdf\r\n"
      "file://otherhost/etc/passwd\r\n"
      "https://example.com/x\r\n"
      "file:relative\r\n"
      "file:///tmp/nul%00x\r\n"
      "file:///tmp/q?x=1\r\n"
      "\r\n"
      "FILE:///tmp/last";
  EXPECT_EQ(local_paths_from_uri_list(list),
            (std::vector<std::string>{"/tmp/a b.txt", "/home/u/r\xC3\xA9sum\xC3\xA9.pdf", "/tmp/last"}));
  EXPECT_TRUE(local_paths_from_uri_list("").empty());
}

TEST(FileDrop, PathsSurviveTheRoundTrip) {
  // These characters have a meaning of their own in a URI. Without escaping its percent sign,
  // "/tmp/%41" would come back as "/tmp/A".
  std::vector<std::string> paths = {"/tmp/a b#c?.txt", "/tmp/%41", "/tmp/\xC3\xA9"};
  EXPECT_EQ(local_paths_from_uri_list(uri_list_from_paths(paths)), paths);
}

}  // namespace
}  // namespace morvane::shell
