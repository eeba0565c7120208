#include <gtest/gtest.h>

#include "morvane/eas/folder.hpp"
#include "morvane/eas/tags.hpp"

namespace morvane::eas {
namespace {

namespace t = tags::folder;

TEST(FolderEntryTest, ReadsFieldsWithTheirDefaults) {
  const FolderEntry full = FolderEntry::from_element(Element(t::Add)
                                                         .with_text(t::ServerId, "12")
                                                         .with_text(t::ParentId, "3")
                                                         .with_text(t::DisplayName, "Projets")
                                                         .with_text(t::Type, " 2 "));
  EXPECT_EQ(full, (FolderEntry{"12", "3", "Projets", 2}));

  // Absent children give the defaults; an empty ParentId stays empty.
  EXPECT_EQ(FolderEntry::from_element(Element(t::Update)), (FolderEntry{"", "0", "", 1}));
  EXPECT_EQ(FolderEntry::from_element(Element(t::Add).with(Element(t::ParentId))).parent_id, "");
  EXPECT_EQ(FolderEntry::from_element(Element(t::Add).with_text(t::Type, "mail")).folder_type, 1u);
}

TEST(FolderEntryTest, KindComesFromTheTypeThenTheJunkNameRule) {
  const struct {
    std::uint32_t type;
    const char* parent;
    const char* name;
    FolderKind kind;
  } cases[] = {
      {2, "0", "Inbox", FolderKind::Inbox},       {3, "0", "Drafts", FolderKind::Drafts},
      {4, "0", "Spam", FolderKind::Trash},        {5, "0", "Sent", FolderKind::Sent},
      {6, "0", "Outbox", FolderKind::Outbox},     {7, "0", "Tasks", FolderKind::Tasks},
      {8, "0", "Calendar", FolderKind::Calendar}, {9, "0", "Contacts", FolderKind::Contacts},
      {13, "5", "Team", FolderKind::Calendar},    {14, "5", "Team", FolderKind::Contacts},
      {15, "5", "Team", FolderKind::Tasks},       {12, "0", "Junk E-Mail", FolderKind::Junk},
      {12, "7", "Junk E-Mail", FolderKind::User}, {12, "0", "JUNK", FolderKind::Junk},
      {12, "0", "spam", FolderKind::Junk},        {1, "0", "Bulk Mail", FolderKind::Junk},
      {12, "0", "junk email", FolderKind::Junk},  {12, "0", "Junk Mail", FolderKind::User},
      {12, "0", "", FolderKind::User},            {12, "", "Junk", FolderKind::User},
      {10, "0", "Notes", FolderKind::User},
  };
  for (const auto& c : cases) {
    const FolderEntry e{"1", c.parent, c.name, c.type};
    EXPECT_EQ(e.kind(), c.kind) << c.type << " " << c.parent << " " << c.name;
  }
  // A missing ParentId makes the folder top-level for the name rule.
  EXPECT_EQ(FolderEntry::from_element(Element(t::Add).with_text(t::DisplayName, "Spam")).kind(),
            FolderKind::Junk);
}

}  // namespace
}  // namespace morvane::eas
