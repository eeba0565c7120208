/*
 * Checks how read_arg and read_optional_arg pull one named argument out of a request body, and
 * pins the exact error texts. Each case builds a Body from JSON text or raw bytes, reads one key
 * for a given command name and compares either the value or the message. The cases move from plain
 * integers through missing keys and byte payloads to whole records and a source argument that has
 * two possible shapes.
 */
#include "morvane/ipc/args.hpp"

#include <gtest/gtest.h>

#include "morvane/model/account.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::ipc {
namespace {

Body json_body(const char* text) { return Body{Value::parse(text)}; }

struct RequestIdCase {
  const char* body;
  const char* want;  // nullptr: reads as absent; "=N": reads as N
};

// A missing key, a null and a body that is not an object all read as absent. A value that is
// present must be an unsigned 64-bit integer, with no conversion from text, booleans or fractions.
TEST(OptionalRequestId, ValuesAndTexts) {
  // The largest accepted id is 2^64 - 1. One more no longer fits an integer, so it is parsed as a
  // double and reported in rounded form, as a floating point value of the wrong type.
  const RequestIdCase cases[] = {
      {R"({})", nullptr},
      {R"({"request_id":null})", nullptr},
      {R"([1,2])", nullptr},
      {R"("text")", nullptr},
      {R"(null)", nullptr},
      {R"({"request_id":0})", "=0"},
      {R"({"request_id":7})", "=7"},
      {R"({"request_id":18446744073709551615})", "=18446744073709551615"},
      {R"({"request_id":-1})",
       "invalid args `request_id` for command `messages_page`: invalid value: integer `-1`, "
       "expected u64"},
      {R"({"request_id":1.5})",
       "invalid args `request_id` for command `messages_page`: invalid type: floating point `1.5`, "
       "expected u64"},
      {R"({"request_id":"7"})",
       "invalid args `request_id` for command `messages_page`: invalid type: string \"7\", "
       "expected u64"},
      {R"({"request_id":true})",
       "invalid args `request_id` for command `messages_page`: invalid type: boolean `true`, "
       "expected u64"},
      {R"({"request_id":18446744073709551616})",
       "invalid args `request_id` for command `messages_page`: invalid type: floating point "
       "`18446744073709552000.0`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Body body = json_body(c.body);
    auto r = read_optional_arg<std::uint64_t>({"messages_page", "request_id", body});
    if (c.want == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_FALSE(r->has_value());
    } else if (c.want[0] == '=') {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->has_value());
      // Skips the leading '=' and compares as text, which keeps all 20 digits of the largest id.
      EXPECT_EQ(std::to_string(**r), c.want + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.want);
    }
  }
}

TEST(RequiredArgs, FindingTheMember) {
  struct Case {
    Body body;
    const char* want;
  };
  // Keys must match exactly, so accountId does not stand in for account_id. Null is a type error
  // here, though it means absent for an optional argument. 2^63 is still parsed as an integer but
  // is one too large for i64, hence "invalid value", while 5.0 has the wrong type even though it
  // is whole.
  const Case cases[] = {
      {json_body(R"({"accountId":3})"),
       "invalid args `account_id` for command `folders_list`: command folders_list missing "
       "required key account_id"},
      {json_body(R"([3])"),
       "invalid args `account_id` for command `folders_list`: command folders_list missing "
       "required key account_id"},
      {json_body(R"(null)"),
       "invalid args `account_id` for command `folders_list`: command folders_list missing "
       "required key account_id"},
      {Body{Bytes{1, 2, 3}},
       "invalid args `account_id` for command `folders_list`: command folders_list expected a "
       "value for key "
       "account_id but the IPC call used a bytes payload"},
      {json_body(R"({"account_id":null})"),
       "invalid args `account_id` for command `folders_list`: invalid type: null, expected i64"},
      {json_body(R"({"account_id":9223372036854775808})"),
       "invalid args `account_id` for command `folders_list`: invalid value: integer "
       "`9223372036854775808`, "
       "expected i64"},
      {json_body(R"({"account_id":5.0})"),
       "invalid args `account_id` for command `folders_list`: invalid type: floating point `5.0`, "
       "expected i64"},
  };
  for (const auto& c : cases) {
    auto r = read_arg<std::int64_t>({"folders_list", "account_id", c.body});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // The smallest i64 is accepted, and the unrelated key beside it is ignored.
  Body ok = json_body(R"({"account_id":-9223372036854775808,"other":"x"})");
  auto r = read_arg<std::int64_t>({"folders_list", "account_id", ok});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::numeric_limits<std::int64_t>::min());
}

// A JSON array reads as absent for an optional argument, but a bytes payload is an error even when
// it is empty.
TEST(OptionalArgs, BytesBodyStillFails) {
  Body body{Bytes{}};
  auto r = read_optional_arg<std::int64_t>({"sync_now", "account_id", body});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "invalid args `account_id` for command `sync_now`: command sync_now expected a value for key "
      "account_id but the IPC call used a bytes payload");
}

TEST(RecordArgs, ErrorsAreWrappedWithTheKey) {
  Body body =
      json_body(R"({"req":{"password":"hunter2","server_url":"https://x","username":"u"}})");
  auto r = read_arg<model::AccountAdd>({"account_add", "req", body});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid args `req` for command `account_add`: missing field `email`");
  // The message names the missing field and must not repeat the password that was sent with the
  // request.
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos);

  // Settings at the top level instead of under `s`.
  Body flat = json_body(R"({"theme":"dark"})");
  auto s = read_arg<model::Settings>({"settings_set", "s", flat});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(
      s.error(),
      "invalid args `s` for command `settings_set`: command settings_set missing required key s");
}

// Both `ids` and `account_id` have the wrong type here. The error quotes "y", the value of
// account_id, so the report depends on key order and not on the order of the text.
TEST(RecordArgs, FirstBadKeyInByteOrderIsReported) {
  // Written with `ids` first, but `account_id` sorts before it.
  Body body = json_body(R"({"req":{"ids":"x","account_id":"y","target_folder_id":1}})");
  auto r = read_arg<model::MoveReq>({"messages_move", "req", body});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error(),
      "invalid args `req` for command `messages_move`: invalid type: string \"y\", expected i64");
}

TEST(DraftAttachmentSourceArg, UntaggedForms) {
  using Src = model::DraftAttachmentSource;
  struct Case {
    const char* source;
    std::optional<Src> want;
  };
  // The path shape is tried first and wins when both fit. If it fails, as with "inline":"yes", the
  // message shape gets its turn, giving {12, 3}. Extra keys are ignored and a null inline counts
  // as absent. An empty `want` expects an error: arrays, a missing attachment_id, 1.0 and 2^63 fit
  // neither shape.
  const Case cases[] = {
      {R"({"path":"/tmp/a.pdf"})", Src{Src::Path{"/tmp/a.pdf", std::nullopt, std::nullopt}}},
      {R"({"path":"/tmp/a.pdf","inline":null})", Src{Src::Path{"/tmp/a.pdf", std::nullopt, std::nullopt}}},
      {R"({"path":"/tmp/a.pdf","inline":true,"x":1})", Src{Src::Path{"/tmp/a.pdf", true, std::nullopt}}},
      {R"({"message_id":12,"attachment_id":3,"inline":true})", Src{Src::Message{12, 3}}},
      {R"({"path":"p","message_id":12,"attachment_id":3})", Src{Src::Path{"p", std::nullopt, std::nullopt}}},
      {R"({"path":"p","inline":"yes","message_id":12,"attachment_id":3})",
       Src{Src::Message{12, 3}}},
      {R"({"path":7})", std::nullopt},
      {R"(["/tmp/a.pdf",true])", std::nullopt},
      {R"({"message_id":12})", std::nullopt},
      {R"({"message_id":12,"attachment_id":1.0})", std::nullopt},
      {R"({"message_id":12,"attachment_id":9223372036854775808})", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The case text is only the argument itself, so it is placed under the `source` key that the
    // reader looks up.
    Body body{Value{{"source", Value::parse(c.source)}}};
    auto r = read_arg<Src>({"draft_attach", "source", body});
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      // There is one fixed message for all failures, which does not tell which shape came close.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(
          r.error(),
          "invalid args `source` for command `draft_attach`: data did not match any variant of "
          "untagged enum DraftAttachmentSource");
    }
  }
}

}  // namespace
}  // namespace morvane::ipc
