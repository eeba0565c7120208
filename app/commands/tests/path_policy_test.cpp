// Which paths a window may name: the grants themselves, and the commands that take a path,
// which refuse anything not granted before any backend call.
#include <unistd.h>

#include <fstream>

#include "harness.hpp"

namespace morvane::commands::testing {
namespace {

namespace fs = std::filesystem;
using Use = PathGrants::Use;

// One answer for every refusal. It does not tell the window whether the path was relative, a link
// or granted elsewhere.
constexpr const char* kNotChosen = R"(err {"kind":"policy","message":"the path was not chosen in this window"})";

// The temporary stream is closed at the end of the statement, so the file is on disk when this
// returns.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

struct Grants : ::testing::Test {
  morvane::testing::TempDir tmp{"morvane-grants"};
  // The temporary folder may itself be reached through a link, and the tests compare returned
  // paths with ones built from d, so d has to be the resolved form. It is initialised from tmp and
  // must stay declared after it.
  fs::path d = fs::canonical(tmp.path());
  PathGrants grants;

  // The files and the folder exist before they are granted. sibling.ics lies next to main's file
  // but belongs to compose-1, so being in the same directory gives main nothing.
  void SetUp() override {
    fs::create_directory(d / "folder");
    fs::create_directory(d / "folder" / "a");
    touch(d / "file.ics");
    touch(d / "sibling.ics");
    touch(d / "saved.pdf");
    grants.grant_read("main", d / "file.ics");
    grants.grant_save("main", d / "saved.pdf");
    grants.grant_folder("main", d / "folder");
    grants.grant_read("compose-1", d / "sibling.ics");
  }
};

TEST_F(Grants, WhatEachGrantCovers) {
  struct Case {
    std::string window;
    std::string path;
    // The uses differ in reach: Save takes a granted save path or a new name directly inside a
    // granted folder, SaveFile takes the granted save path but no folder child, and Read is
    // satisfied by neither of those grants.
    Use use;
    bool allowed;
  };
  const std::string D = d.native();
  // Dots are resolved before the comparison: /folder/../file.ics becomes the granted /file.ics and
  // passes, while /folder/../x becomes /x, outside the folder, and fails. Inside the folder, a
  // deeper path, a dot file, an existing folder and the folder itself are refused, and so are
  // relative, "~" and empty paths.
  const Case cases[] = {
      {"main", D + "/file.ics", Use::Read, true},
      {"main", D + "/./file.ics", Use::Read, true},
      {"main", D + "/folder/../file.ics", Use::Read, true},
      {"main", D + "/file.ics", Use::Save, false},  // read only
      {"main", D + "/sibling.ics", Use::Read, false},
      {"compose-1", D + "/sibling.ics", Use::Read, true},
      {"compose-1", D + "/file.ics", Use::Read, false},  // another window's grant
      {"main", D + "/saved.pdf", Use::SaveFile, true},
      {"main", D + "/saved.pdf", Use::Save, true},
      {"main", D + "/saved.pdf", Use::Read, false},
      {"main", D + "/folder/new.pdf", Use::Save, true},
      {"main", D + "/folder/new.pdf", Use::SaveFile, false},  // folder children only where allowed
      {"main", D + "/folder/new.pdf", Use::Read, false},
      {"main", D + "/folder/../x", Use::Save, false},
      {"main", D + "/folder/a/b", Use::Save, false},
      {"main", D + "/folder/.bashrc", Use::Save, false},
      {"main", D + "/folder/a", Use::Save, false},  // a folder, not a file
      {"main", D + "/folder/..", Use::Save, false},
      {"main", D + "/folder/", Use::Save, false},
      {"main", "file.ics", Use::Read, false},
      {"main", "~/file.ics", Use::Read, false},
      {"main", "", Use::Read, false},
      {"message-1-2", D + "/file.ics", Use::Read, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + c.path + " " + std::to_string(static_cast<int>(c.use)));
    EXPECT_EQ(grants.check(c.window, c.path, c.use).has_value(), c.allowed);
  }
  // check() hands back the resolved path, not the text it was given.
  EXPECT_EQ(grants.check("main", D + "/folder/../file.ics", Use::Read), d / "file.ics");
}

TEST_F(Grants, ALinkPlantedAtAGrantedNameIsRefused) {
  // The grant was made while this was a plain file. The grant stays and the name now leads
  // elsewhere, so the check has to look at the disk again at each use.
  fs::remove(d / "file.ics");
  fs::create_symlink("/etc/passwd", d / "file.ics");
  EXPECT_FALSE(grants.check("main", (d / "file.ics").native(), Use::Read));
  // x.pdf would be an acceptable new name in the granted folder; it is refused because a link
  // already stands there.
  fs::create_symlink("/etc", d / "folder" / "x.pdf");
  EXPECT_FALSE(grants.check("main", (d / "folder" / "x.pdf").native(), Use::Save));
  // A granted folder swapped for a link is no longer the folder that was chosen.
  fs::rename(d / "folder", d / "moved");
  // The link leads to a real directory, so a check that merely followed it would find a folder and
  // accept.
  fs::create_symlink(d / "moved" / "a", d / "folder");
  EXPECT_FALSE(grants.check("main", (d / "folder" / "new.pdf").native(), Use::Save));
  EXPECT_FALSE(grants.check_folder("main", (d / "folder").native()));
}

TEST_F(Grants, AClosedWindowsGrantsAreGone) {
  // Forgetting a window drops its file and folder grants together and leaves those of compose-1
  // untouched.
  grants.forget_window("main");
  EXPECT_FALSE(grants.check("main", (d / "file.ics").native(), Use::Read));
  EXPECT_FALSE(grants.check("main", (d / "folder" / "new.pdf").native(), Use::Save));
  EXPECT_FALSE(grants.check_folder("main", (d / "folder").native()));
  EXPECT_TRUE(grants.check("compose-1", (d / "sibling.ics").native(), Use::Read));
  // A window without grants yields an empty list, not an error.
  EXPECT_TRUE(grants.readable("main").empty());
  EXPECT_EQ(grants.readable("compose-1"), std::vector<fs::path>{d / "sibling.ics"});
}

TEST_F(Grants, FoldersAreCheckedAsFolders) {
  // A trailing slash is accepted and dropped from the result, so the folder has one form however
  // it was written.
  EXPECT_EQ(grants.check_folder("main", (d / "folder/").native()), d / "folder");
  // Choosing a folder does not choose the folders inside it: a lies in the granted folder and is
  // still refused.
  EXPECT_FALSE(grants.check_folder("main", (d / "folder" / "a").native()));
  EXPECT_FALSE(grants.check_folder("compose-1", (d / "folder").native()));
  EXPECT_FALSE(grants.check_folder("main", "folder"));
}

// ---- through the handlers ----------------------------------------------------------------------

struct PathCommands : ::testing::Test, Harness {
  // The Harness base is built before this member, so its folder already exists and can be
  // resolved.
  fs::path d = fs::canonical(dir.path());

  void SetUp() override {
    fs::create_directory(d / "folder");
    fs::create_directory(d / "folder" / "a");
    fs::create_directory(d / "data2");
    touch(d / "in.ics");
    touch(d / "other.ics");
    touch(d / "staged.ics");
    state->grants->grant_save("main", d / "out.pdf");
    state->grants->grant_save("main", d / "linked.pdf");
    state->grants->grant_folder("main", d / "folder");
    state->grants->grant_folder("main", d / "data2");
    state->grants->grant_read("main", d / "in.ics");
    state->grants->grant_save("compose-1", d / "theirs.pdf");
    state->grants->grant_read("compose-1", d / "other.ics");
    // The link is made after linked.pdf was granted, so the name has a proper save grant and a
    // refusal can come from nothing but the link.
    fs::create_symlink("/etc/passwd", d / "linked.pdf");
    // Entered as an upload staged by main, with no read grant, so import_file can accept it
    // through this table alone.
    state->uploads[{"main", false, "staged.ics"}] = d / "staged.ics";
  }

  // The ids stay 1, 2 and 3; the cases vary the destination and the window. The path is escaped as
  // a JSON string, so it reaches the handler as written.
  std::string save(const std::string& dest, std::string window = "main") {
    return call("attachment_save",
                R"({"account_id":1,"message_id":2,"attachment_id":3,"dest_path":)" + ipc::json_string(dest) + "}",
                std::move(window));
  }
};

TEST_F(PathCommands, AttachmentSaveTakesOnlyGrantedPaths) {
  const std::string D = d.native();
  struct Case {
    std::string dest;
    std::string window;
    bool allowed;
    // How the backend is told to treat an existing file, in the words the recording fake uses for
    // SaveMode. Refused cases leave it empty, since no call is recorded for them.
    std::string mode = "";
  };
  const Case cases[] = {
      // The save dialog asked before naming an existing file: it may be replaced.
      {D + "/out.pdf", "main", true, "replace"},
      // The sender's name in a chosen folder never replaces what is there.
      {D + "/folder/Invoice 2026.pdf", "main", true, "new_name"},
      {D + "/elsewhere.pdf", "main", false},
      {"out.pdf", "main", false},
      {"~/x", "main", false},
      {D + "/folder/../x", "main", false},
      {D + "/folder/.bashrc", "main", false},
      {D + "/folder/a/b", "main", false},
      {D + "/linked.pdf", "main", false},
      {D + "/theirs.pdf", "main", false},
      {D + "/out.pdf", "compose-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest + " in " + c.window);
    // One fake serves all the cases, so its list keeps growing; the test looks at the growth, one
    // for an allowed path and none for a refused one.
    std::size_t before = fake->recorded().size();
    std::string answer = save(c.dest, c.window);
    auto calls = fake->recorded();
    if (c.allowed) {
      EXPECT_EQ(answer, "ok null");
      // Stops here if nothing was recorded, since back() on an empty vector is undefined.
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), "attachment_save(1,2,3," + ipc::json_string(c.dest) + "," + c.mode + ")");
    } else {
      EXPECT_EQ(answer, kNotChosen);
      EXPECT_EQ(calls.size(), before);
    }
  }
}

// An import needs a read grant or a file staged by the same window. An export needs the very file
// that was granted: folder/cal.ics is refused here although attachment_save accepts such a child.
TEST_F(PathCommands, ImportAndExportPathsFollowTheirGrants) {
  const std::string D = d.native();
  struct Case {
    std::string command;
    std::string body;
    bool allowed;
  };
  auto import = [](const std::string& p) { return R"({"path":)" + ipc::json_string(p) + "}"; };
  // A single item is enough, as the check concerns dest_path.
  auto exports = [](const std::string& p) {
    return R"({"req":{"items":[{"account_id":1,"id":2}],"dest_path":)" + ipc::json_string(p) + "}}";
  };
  const Case cases[] = {
      {"import_file", import(D + "/in.ics"), true},
      {"import_file", import(D + "/staged.ics"), true},  // staged by this window
      {"import_file", import(D + "/other.ics"), false},   // granted to another window
      {"import_file", import("/etc/passwd"), false},
      {"import_file", import("in.ics"), false},
      {"import_file", import(D + "/out.pdf"), false},  // a save grant does not let it be read
      {"export_events", exports(D + "/out.pdf"), true},
      {"export_contacts", exports(D + "/out.pdf"), true},
      {"export_events", exports(D + "/folder/cal.ics"), false},  // only the save dialog's file
      {"export_contacts", exports(D + "/linked.pdf"), false},
      {"export_events", exports("/tmp/x.ics"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    std::size_t before = fake->recorded().size();
    std::string answer = call(c.command, c.body);
    // A refused path must be turned away before the backend is called, not merely answered with an
    // error afterwards.
    EXPECT_EQ(fake->recorded().size(), before + (c.allowed ? 1 : 0));
    if (c.allowed)
      EXPECT_EQ(answer.substr(0, 3), "ok ");
    else
      EXPECT_EQ(answer, kNotChosen);
  }
  // A staged file replaced by a link is refused.
  fs::remove(d / "staged.ics");
  // The upload entry is still in the table, so being staged once is not enough: the file is looked
  // at again when it is used.
  fs::create_symlink("/etc/passwd", d / "staged.ics");
  EXPECT_EQ(call("import_file", import(D + "/staged.ics")), kNotChosen);
}

TEST_F(PathCommands, TheDataFolderStaysClearsOrBecomesAChosenFolder) {
  const std::string D = d.native();
  // Stands for the folder in use now. It was granted to nobody, so accepting it below can come
  // just from its being unchanged.
  fake->then_settings_get = []() -> model::Result<model::Settings> {
    model::Settings s;
    s.data_dir = "/srv/mail";
    return s;
  };
  // data_dir is inserted as raw JSON so that null can go in unquoted; paths have to pass through
  // json_string first.
  auto settings = [](const std::string& data_dir) {
    return R"({"s":{"theme":"dark","density":"compact","reading_pane":"off","remote_content":"block",)"
           R"("sync_window_days":7,"max_server_requests":2,"data_dir":)" +
           data_dir + "}}";
  };
  struct Case {
    std::string data_dir;
    std::string answer;
    std::string calls;
  };
  // The calls show the order of the checks. Null and a granted folder are stored without reading
  // the settings. Another path costs a settings_get to compare it with the current folder:
  // /srv/mail matches and is stored, /home does not and stops before settings_set.
  const Case cases[] = {
      {"null", "ok null", "settings_set"},
      {ipc::json_string(D + "/data2"), "ok null", "settings_set"},
      {ipc::json_string("/srv/mail"), "ok null", "settings_get settings_set"},  // unchanged
      {ipc::json_string("/home"), kNotChosen, "settings_get"},
      {ipc::json_string(D + "/folder/a"), kNotChosen, "settings_get"},
      {ipc::json_string("data2"), kNotChosen, "settings_get"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_dir);
    // A harness of its own gives each case an empty call list and a single grant, data2. The
    // directory itself comes from the fixture and is shared.
    Harness h;
    h.fake->then_settings_get = fake->then_settings_get;
    h.state->grants->grant_folder("main", d / "data2");
    EXPECT_EQ(h.call("settings_set", settings(c.data_dir)), c.answer);
    std::string names;
    for (const auto& n : h.fake->calls()) names += (names.empty() ? "" : " ") + n;
    EXPECT_EQ(names, c.calls);
  }
}

// A window may read what a command has just handed to it: both answers go to message-7, which
// starts with no grants, and both paths end up readable there and not in compose-9.
TEST_F(PathCommands, PathsTheCoreHandsOutBecomeReadableForThatWindowOnly) {
  touch(d / "blob");
  fake->then_attachment_path = [&](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
    return d / "blob";
  };
  fake->then_export_event = [&](std::int64_t, std::int64_t) -> model::Result<std::string> {
    // The file is written when the operation runs, so it exists by the time its path is granted.
    touch(d / "event.ics");
    return (d / "event.ics").native();
  };
  EXPECT_EQ(call("attachment_path", R"({"account_id":1,"message_id":2,"attachment_id":3})", "message-7"),
            "ok " + ipc::json_string((d / "blob").native()));
  EXPECT_EQ(call("export_event", R"({"account_id":1,"id":2})", "message-7").substr(0, 3), "ok ");
  auto readable = state->grants->readable("message-7");
  // Sorted because the order in which grants are listed is not part of what is tested.
  std::sort(readable.begin(), readable.end());
  EXPECT_EQ(readable, (std::vector<fs::path>{d / "blob", d / "event.ics"}));
  EXPECT_TRUE(state->grants->readable("compose-9").empty());
}

}  // namespace
}  // namespace morvane::commands::testing
