// The kinds of mail the outbox sends, for the send tests: each one's command and draft, and the
// draft queued as the compose window and the meeting response queue it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "morvane/engine/engine.hpp"
#include "morvane/store/calendar_mail.hpp"
#include "morvane/store/drafts.hpp"

namespace morvane::engine::testing {

// What is sent, and how the server files it.
struct SendVerb {
  std::string name;
  std::string command;  // SendMail, SmartReply or SmartForward
  model::ComposeMode mode = model::ComposeMode::New;
  bool own_attachment = false;      // a file the user attached
  bool source_attachments = false;  // a forward keeping the original's attachment
  bool meeting_reply = false;       // the REPLY to an invitation, with a comment
  // The server builds the message it sends and files from the one it got (SOGo does for
  // SmartReply): its own header order and spacing, its own body with the original's text added,
  // the client's Message-ID kept.
  bool server_builds = false;
  std::optional<model::LastVerb> verb;  // recorded on the original once the mail has gone
};

inline std::vector<SendVerb> send_verbs() {
  using M = model::ComposeMode;
  using L = model::LastVerb;
  constexpr std::optional<L> none;
  // name, command, mode, own attachment, source attachments, meeting reply, server builds, verb
  return {
      {"new mail", "SendMail", M::New, false, false, false, false, none},
      {"new mail with an attachment", "SendMail", M::New, true, false, false, false, none},
      {"reply", "SmartReply", M::Reply, false, false, false, true, L::ReplyToSender},
      {"reply to all with an attachment", "SmartReply", M::ReplyAll, true, false, false, true, L::ReplyToAll},
      {"forward with the original's attachment", "SmartForward", M::Forward, false, true, false, false, L::Forward},
      {"forward without the original's attachment", "SmartForward", M::Forward, false, false, false, false, L::Forward},
      {"meeting reply with a comment", "SendMail", M::New, false, false, true, false, none},
  };
}

// What the mail of a verb is made of: the sender's account, its recipient and subject, the
// message answered or forwarded and its attachment, and where to write the file the user attaches.
struct VerbMail {
  std::int64_t account = 0;
  model::Addr to;
  std::string subject;
  std::int64_t original = 0, original_attachment = 0;
  std::filesystem::path attachment_file;
};

// Queues the verb's mail; its draft id, 0 on a failure (reported). `run` runs an engine
// operation to its end.
template <class Run>
std::int64_t queue_verb_mail(Engine& engine, store::Store& st, const SendVerb& v, const VerbMail& m, Run&& run) {
  if (v.meeting_reply) {
    store::CalendarMail mail;
    mail.draft.account_id = m.account;
    mail.draft.to = {m.to};
    mail.draft.subject = m.subject;
    mail.draft.text = "Count me in";
    mail.method = "REPLY";
    mail.ics = fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
        "UID:plans-{}@example.com\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270112T140000Z\r\n"
        "SUMMARY:{}\r\nORGANIZER:mailto:{}\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n",
        m.original, m.subject, m.to.email);
    mail.in_reply_to = "invite.1@example.com";
    auto q = store::queue_calendar_mails(st, {std::move(mail)});
    EXPECT_TRUE(q && q->size() == 1) << (q ? "" : q.error().message);
    return q && q->size() == 1 ? q->front() : 0;
  }
  model::Draft d;
  d.account_id = m.account;
  d.mode = v.mode;
  if (v.mode != model::ComposeMode::New) d.source_message_id = m.original;
  d.to = {m.to};
  d.subject = m.subject;
  d.text = "Hello Bob";
  if (!v.own_attachment && !v.source_attachments) {
    auto q = store::queue_draft(st, d);
    EXPECT_TRUE(q) << q.error().message;
    return q ? q->draft_id : 0;
  }
  auto saved = run(engine.draft_save(d));
  EXPECT_TRUE(saved) << saved.error().message;
  if (!saved) return 0;
  if (v.own_attachment) {
    std::ofstream(m.attachment_file, std::ios::binary) << "remember the milk";
    auto a = store::add_draft_attachment(st, saved->id, m.attachment_file, "text/plain", false, std::nullopt);
    EXPECT_TRUE(a) << a.error().message;
  }
  if (v.source_attachments) {
    model::DraftAttachmentSource src{model::DraftAttachmentSource::Message{m.original, m.original_attachment}};
    auto a = run(engine.draft_attach(m.account, saved->id, src));
    EXPECT_TRUE(a) << a.error().message;
  }
  auto draft = store::get_draft(st, saved->id);
  EXPECT_TRUE(draft) << draft.error().message;
  if (!draft) return 0;
  auto q = store::queue_draft(st, *draft);
  EXPECT_TRUE(q) << q.error().message;
  return saved->id;
}

}  // namespace morvane::engine::testing
