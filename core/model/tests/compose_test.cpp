/*
 * Pins down the JSON form of the compose and outbox records: key order, defaults, exact error
 * texts and the choice between attachment sources. Records are read either from an object, where
 * optional keys may be left out, or from an array, where elements are matched by position and only
 * a trailing run of defaulted fields may be dropped. Stored state and mode names take a separate
 * path that falls back to a default instead of failing.
 */
#include "morvane/model/compose.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;
using json::from_text;
using json::from_value;
using json::Value;

TEST(ComposeRecords, RoundTripRandomised) {
  round_trip_randomised<ComposeUiState>(51);
  round_trip_randomised<DraftAttachment>(52);
  round_trip_randomised<Draft>(53, 80);
  round_trip_randomised<DraftSaveResult>(54);
  round_trip_randomised<SendQueued>(55);
  round_trip_randomised<OutboxEntry>(56);
}

// Default-built records are enough here because unset optional fields are still written, so the
// full key list shows up. The order matters beyond looks: the array form assigns elements by
// position, so moving a field changes what an array means.
TEST(ComposeRecords, WriteKeysInDeclaredOrder) {
  EXPECT_EQ(keys_of(json::to_string(Draft{})),
            "id,account_id,to,cc,bcc,subject,html,text,attachments,mode,source_message_id,"
            "importance,read_receipt,ui,revision,saved_at");
  EXPECT_EQ(keys_of(json::to_string(ComposeUiState{})),
            "open,selection_start,selection_end,focus,window");
  EXPECT_EQ(keys_of(json::to_string(DraftSaveResult{})), "id,revision,saved_at,conflict_copy_id");
  EXPECT_EQ(keys_of(json::to_string(OutboxEntry{})),
            "account_id,draft_id,subject,state,attempts,next_attempt,error,sending_since");
  EXPECT_EQ(json::to_string(SendQueued{1, 2}), R"({"account_id":1,"draft_id":2})");
}

TEST(Draft, NewDraftFromMinimalObject) {
  Draft want;
  want.account_id = 1;
  want.subject = "s";
  want.mode = ComposeMode::Reply;
  // The input leaves out every key that has a default. The write that follows must still spell out
  // all sixteen keys, with null for unset optionals and a full nested `ui` object.
  expect_reads_as(R"({"account_id":1,"to":[],"cc":[],"bcc":[],"subject":"s","mode":"reply"})", want);
  EXPECT_EQ(json::to_string(want),
            R"({"id":null,"account_id":1,"to":[],"cc":[],"bcc":[],"subject":"s","html":null,)"
            R"("text":null,"attachments":[],"mode":"reply","source_message_id":null,)"
            R"("importance":"normal","read_receipt":false,)"
            R"("ui":{"open":false,"selection_start":0,"selection_end":0,"focus":null,"window":null},)"
            R"("revision":0,"saved_at":0})");
}

TEST(Draft, ReaderErrorsAndBoundaries) {
  // Holds what a draft needs except `mode`, without the braces, so each case can append its own
  // key and close the object.
  const std::string base = R"("account_id":1,"to":[],"cc":[],"bcc":[],"subject":"s")";
  expect_fails<Draft>("{" + base + "}", "missing field `mode`");
  expect_fails<Draft>("{" + base + R"(,"mode":"reply-all"})",
                      "unknown variant `reply-all`, expected one of `new`, `reply`, `reply_all`, "
                      "`forward`");
  expect_fails<Draft>("{" + base + R"(,"mode":"new","revision":-1})",
                      "invalid value: integer `-1`, expected u64");
  // The default for `ui` covers a missing object, not a partial one: once `ui` is present, leaving
  // out `selection_end` is an error.
  expect_fails<Draft>("{" + base + R"(,"mode":"new","ui":{"open":true,"selection_start":1}})",
                      "missing field `selection_end`");
  expect_fails<Draft>(R"({"account_id":1,"to":[{"name":"x"}],"cc":[],"bcc":[],"subject":"s","mode":"new"})",
                      "missing field `email`");

  Rng r(6);
  auto d = random_record<Draft>(r);
  // Ten elements end at `mode`, and the eleventh, `source_message_id`, has to be there in array
  // form although an object may omit it. From eleven on, the remaining fields, starting with
  // `importance`, are filled from defaults.
  expect_array_prefix(d, 10, "invalid length 10, expected struct Draft with 16 elements");
  expect_array_prefix(d, 11, nullptr);
  expect_array_prefix(d, 16, nullptr);
  expect_array_too_long(d);
  auto eleven = from_value<Draft>(Value::parse(array_text(d, 11)));
  ASSERT_TRUE(eleven.has_value());
  EXPECT_EQ(eleven->importance, Importance::Normal);
  EXPECT_FALSE(eleven->read_receipt);
  EXPECT_EQ(eleven->ui, ComposeUiState{});
  EXPECT_EQ(eleven->revision, 0u);
  EXPECT_EQ(eleven->saved_at, 0);

  expect_array_prefix(random_record<ComposeUiState>(r), 4,
                      "invalid length 4, expected struct ComposeUiState with 5 elements");
  expect_array_prefix(random_record<DraftAttachment>(r), 5,
                      "invalid length 5, expected struct DraftAttachment with 6 elements");
  expect_fails<DraftAttachment>(R"({"id":1,"name":"a","mime":"b","size":2.5,"inline":false})",
                                "invalid type: floating point `2.5`, expected u64");
  // An object may lack `content_id`, which is then left empty, while the five-element array above
  // is refused.
  auto att = from_value<DraftAttachment>(
      Value::parse(R"({"id":1,"name":"a","mime":"b","size":2,"inline":true})"));
  ASSERT_TRUE(att.has_value());
  EXPECT_FALSE(att->content_id);
  EXPECT_TRUE(att->inline_);
  expect_fails<Draft>("[]", "invalid length 0, expected struct Draft with 16 elements");
  expect_fails<ComposeUiState>("\"x\"", R"(invalid type: string "x", expected struct ComposeUiState)");
}

// The source carries no tag, so its shape decides: `Path` is tried first and `Message` takes over
// when `Path` cannot be read. With both sets of keys a string `path` wins, but `"path":5` or
// `"name":3` makes `Path` fail and gives `Message{7, 3}`. Unknown keys do not stop a match, and an
// array is not accepted.
TEST(DraftAttachmentSource, UntaggedForms) {
  using Path = DraftAttachmentSource::Path;
  using Message = DraftAttachmentSource::Message;
  struct Case {
    const char* json;
    std::optional<DraftAttachmentSource> want;  // nullopt: no variant matches
  };
  const Case cases[] = {
      {R"({"path":"/tmp/a"})", DraftAttachmentSource{Path{"/tmp/a", std::nullopt, std::nullopt}}},
      {R"({"path":"/tmp/a","inline":true})", DraftAttachmentSource{Path{"/tmp/a", true, std::nullopt}}},
      {R"({"path":"/tmp/a","inline":null,"x":[1]})", DraftAttachmentSource{Path{"/tmp/a", std::nullopt, std::nullopt}}},
      {R"({"path":"/tmp/a","name":"Zoë.vcf"})", DraftAttachmentSource{Path{"/tmp/a", std::nullopt, "Zoë.vcf"}}},
      {R"({"path":"/tmp/a","name":null})", DraftAttachmentSource{Path{"/tmp/a", std::nullopt, std::nullopt}}},
      {R"({"path":"/p","name":3,"message_id":7,"attachment_id":3})", DraftAttachmentSource{Message{7, 3}}},
      {R"({"message_id":7,"attachment_id":3})", DraftAttachmentSource{Message{7, 3}}},
      {R"({"path":"/p","message_id":7,"attachment_id":3})", DraftAttachmentSource{Path{"/p", std::nullopt, std::nullopt}}},
      {R"({"path":5,"message_id":7,"attachment_id":3})", DraftAttachmentSource{Message{7, 3}}},
      {R"({"path":"/p","inline":"yes","message_id":-7,"attachment_id":3})",
       DraftAttachmentSource{Message{-7, 3}}},
      {R"({"message_id":7})", std::nullopt},
      {R"({"message_id":7,"attachment_id":1.5})", std::nullopt},
      {R"({"message_id":9223372036854775808,"attachment_id":1})", std::nullopt},
      {"{}", std::nullopt},
      {R"("path")", std::nullopt},
      {R"(["/tmp/a",true])", std::nullopt},
  };
  // Each case runs through both the parsed value and the raw text, since the two entry points must
  // pick the same variant and report the same general message, whichever field was at fault.
  for (const auto& c : cases) {
    auto v = from_value<DraftAttachmentSource>(Value::parse(c.json));
    auto t = from_text<DraftAttachmentSource>(c.json);
    if (c.want) {
      ASSERT_TRUE(v.has_value()) << c.json;
      EXPECT_EQ(*v, *c.want) << c.json;
      ASSERT_TRUE(t.has_value()) << c.json;
      EXPECT_EQ(*t, *c.want) << c.json;
    } else {
      ASSERT_FALSE(v.has_value()) << c.json;
      EXPECT_EQ(v.error().message,
                "data did not match any variant of untagged enum DraftAttachmentSource");
      ASSERT_FALSE(t.has_value()) << c.json;
      EXPECT_EQ(t.error().message,
                "data did not match any variant of untagged enum DraftAttachmentSource");
    }
  }
}

TEST(Outbox, WrittenStatesAndStoredFallbacks) {
  OutboxEntry e{1, 2, "s", OutboxState::Queued, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_string(e),
            R"({"account_id":1,"draft_id":2,"subject":"s","state":"queued","attempts":0,)"
            R"("next_attempt":null,"error":null,"sending_since":null})");
  EXPECT_EQ(json::to_string(DraftSaveResult{3, 1, 5, std::nullopt}),
            R"({"id":3,"revision":1,"saved_at":5,"conflict_copy_id":null})");
  // Stored names are matched exactly and an unknown one becomes a default: `Failed` with a capital
  // gives `Queued`, and `reply-all` gives `New`, although the JSON reader rejects that same
  // spelling as an unknown variant.
  EXPECT_EQ(outbox_state_from_stored("retrying"), OutboxState::Retrying);
  EXPECT_EQ(outbox_state_from_stored("Failed"), OutboxState::Queued);
  EXPECT_EQ(compose_mode_from_stored("reply_all"), ComposeMode::ReplyAll);
  EXPECT_EQ(compose_mode_from_stored("reply-all"), ComposeMode::New);
}

}  // namespace
}  // namespace morvane::model
