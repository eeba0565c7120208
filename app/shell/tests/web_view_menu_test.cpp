// WebKit's context menu over the program's pages keeps copying and editing only: nothing that
// opens, downloads, reloads or inspects, which the program's own menus and commands do instead.
#include <gtest/gtest.h>

#include <webkit2/webkit2.h>

#include "morvane/platform/view.hpp"

namespace morvane::platform {
namespace {

// Puts the question to context_menu_action_kept alone, one action constant at a time; no web view
// or menu is built here.
TEST(WebViewMenu, KeepsCopyingAndEditingOnly) {
  struct Case {
    WebKitContextMenuAction action;
    // True when the item stays in the menu, false when it is to be taken out.
    bool kept;
  };
  // What separates the groups is the effect, not the target: copying a link or an image stays,
  // while opening or downloading the same link or image goes. Play and font items go as well, and
  // so do custom ones. An action without a row here is not checked, so a change to the kept set
  // needs its row too.
  const Case cases[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, true},  // separators
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, true},
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, true},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, true},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, true},
      {WEBKIT_CONTEXT_MENU_ACTION_DELETE, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, true},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, true},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, true},
      {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, true},
      {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, true},
      {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, true},
      {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, true},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, false},
      {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, false},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, false},
      {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_STOP, false},
      {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, false},
      {WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN, false},
      {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, false},
      {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, false},
      {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, false},
      {WEBKIT_CONTEXT_MENU_ACTION_CUSTOM, false},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong row. The printed number
  // is the value of the action in WebKit's enum, since the table holds no names.
  for (const auto& c : cases) EXPECT_EQ(context_menu_action_kept(c.action), c.kept) << c.action;
}

}  // namespace
}  // namespace morvane::platform
