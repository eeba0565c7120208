// Answering a meeting request: the plain MeetingResponse command, or the response written into
// the event's series, pushed and stored, with an iTIP REPLY mail to the organizer when the user
// adds a comment. The reply mail is a spool file that lives only while it is sent.
#include <fmt/format.h>

#include <algorithm>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/calendar/itip.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/eas/meeting.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/calendar_mail.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"

#include "calendar/calendar_blocking.hpp"
#include "calendar/calendar_ops.hpp"
#include "engine_utils.hpp"
#include "errors.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::AppError;
using model::ErrorKind;
using model::Result;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// The Result and Status tags are looked up on this WBXML code page; a tag number means nothing
// without its page.
constexpr std::uint8_t kMeetingPage = 8;
constexpr std::uint8_t kResult = 0x0A;
constexpr std::uint8_t kStatus = 0x0B;

// The item the answer is about: the folder's id in the store and both server ids. It is built only
// once both server ids are known to be present, so later steps use them unchecked.
struct AnsweredItem {
  std::int64_t folder_id = 0;
  std::string folder_server_id;
  std::string server_id;
};

// The first Result decides; an absent Status counts as success.
Result<void> judge_meeting_answer(const std::optional<eas::Element>& answer) {
  // A reply without a body cannot confirm the response, so it fails as a protocol error instead of
  // passing as success.
  if (!answer) return model::fail(eas::from_eas(eas::EasError::protocol("empty MeetingResponse")));
  const eas::Element* result = answer->child(kMeetingPage, kResult);
  if (!result) return model::fail(eas::from_eas(eas::EasError::protocol("MeetingResponse has no Result")));
  const std::optional<std::uint32_t> status = result->child_u32(kMeetingPage, kStatus);
  if (!status || *status == 1) return {};
  // These statuses concern the device's policy state, not the meeting, so they are reported as
  // ProvisionRequired and not as a failed MeetingResponse.
  if (*status == 142 || *status == 143 || *status == 144) {
    return model::fail(eas::from_eas(eas::EasError(eas::EasError::ProvisionRequired{})));
  }
  return model::fail(eas::from_eas(eas::EasError::status("MeetingResponse", *status)));
}

// The response of the whole series, or of one occurrence (an override made for it when none
// exists: its own start and end, or the master's duration from `occurrence`).
void record_response(calendar::Series& series, model::MeetingResponse response,
                     std::optional<std::int64_t> occurrence) {
  // Overrides that already carry their own response keep it; only the series-wide value changes.
  if (!occurrence) {
    series.response = response;
    return;
  }
  const std::int64_t o = *occurrence;
  // An existing override is matched by recurrence id, so one that was moved is still found and
  // keeps its times. Returning here keeps a second override from being added for the same
  // occurrence.
  for (calendar::Override& ov : series.overrides) {
    if (ov.recurrence_id == o) {
      ov.response = response;
      return;
    }
  }
  calendar::Override ov;
  // Fallback times, kept when the expansion below does not yield the occurrence: a series running
  // 09:00 to 09:30 has a length of 1,800,000 ms, so the end becomes o + 1,800,000.
  ov.recurrence_id = o;
  ov.start = o;
  ov.end = o + (series.end - series.start);
  // A day on either side can also take in neighbours, such as those of a daily series, so the
  // occurrence is picked by recurrence id and not by being first.
  for (const calendar::Occurrence& occ : series.expand(o - kDayMs, o + kDayMs, calendar::Zone::utc())) {
    if (occ.recurrence_id == o) {
      ov.start = occ.start;
      ov.end = occ.end;
      break;
    }
  }
  ov.response = response;
  series.overrides.push_back(std::move(ov));
}

// The Message-ID of the newest stored invitation to this event, without angle brackets.
Result<std::optional<std::string>> invitation_id(store::Store& st, std::int64_t event_id) {
  auto lease = st.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // json_extract raises an error on malformed JSON, hence the json_valid test beside it. Equal
  // dates are settled by the higher message id, and no matching row is a normal, empty answer.
  auto row = store::optional_row(store::read_row(
      lease->conn(),
      "SELECT m.message_id_hdr FROM messages m JOIN message_details d ON d.message_id = m.id "
      "WHERE m.message_id_hdr IS NOT NULL AND json_valid(d.meeting_json) "
      "AND json_extract(d.meeting_json, '$.event_id') = ?1 ORDER BY m.date DESC, m.id DESC",
      [](const store::Statement& s) { return s.get<std::string>(0); }, event_id));
  if (!row) return std::unexpected(store::map_sql_error(row.error()));
  if (!*row) return std::optional<std::string>();
  std::string id = **row;
  // Blanks and brackets are trimmed together: for " <a1> " first is 2 and last is 3, which leaves
  // "a1". Text of nothing but blanks and opening brackets gives no id.
  const auto first = id.find_first_not_of(" \t<");
  const auto last = id.find_last_not_of(" \t>");
  if (first == std::string::npos) return std::optional<std::string>();
  return std::optional<std::string>(id.substr(first, last - first + 1));
}

}  // namespace

// Takes one of two paths. A response to be sent without a comment goes out as the MeetingResponse
// command, and the event's row is not written here. With a comment, or with no notification
// wanted, the stored series is changed, pushed to the server and only then written back, together
// with the reply mail if there is one.
backend::Op<void> Engine::meeting_respond(model::MeetingRespondReq req) {
  auto got = runtime(req.account_id);
  if (!got) co_return model::fail(std::move(got.error()));
  std::shared_ptr<AccountRuntime> rt = std::move(*got);
  store::Store& st = *rt->store;

  std::int64_t folder_id = 0;
  std::optional<std::string> item_server_id;
  // req.id is a message id in the first case and an event id in the second; both lead to the
  // folder and server id of the item being answered.
  if (req.from_message) {
    auto detail = co_await detail::calendar_store_call(*this, [&] { return store::message_detail(st, req.id); });
    if (!detail) co_return model::fail(std::move(detail.error()));
    folder_id = detail->summary.folder_id;
    item_server_id = detail->server_id;
  } else {
    auto ref = co_await detail::calendar_store_call(*this, [&] { return event_server_ref(st, req.id); });
    if (!ref) co_return model::fail(std::move(ref.error()));
    folder_id = ref->folder_id;
    item_server_id = ref->server_id;
  }
  auto folder = co_await detail::calendar_store_call(*this, [&] { return store::get_folder(st, folder_id); });
  if (!folder) co_return model::fail(std::move(folder.error()));
  // Both paths address the item by its server ids, so a folder or item without one is refused
  // before anything is sent.
  auto collection = require_server_item(folder->server_id);
  if (!collection) co_return model::fail(std::move(collection.error()));
  auto server_id = require_server_id(item_server_id);
  if (!server_id) co_return model::fail(std::move(server_id.error()));
  const AnsweredItem item{folder_id, std::move(*collection), std::move(*server_id)};

  // A comment of whitespace alone counts as none.
  const bool blank_comment = !req.comment || strip_ascii_whitespace(*req.comment).empty();
  if (req.send && blank_comment) {
    const calendar::MeetingResponseItem entry =
        calendar::meeting_response_item(req.response, item.folder_server_id, item.server_id, req.occurrence_start);
    // Declared outside the block so that the answer outlives the permit, which is given back
    // before the answer is judged.
    std::optional<eas::EasResult<std::optional<eas::Element>>> answer;
    {
      auto permit = co_await rt->request_permits.acquire();
      if (!permit) co_return model::fail(AppError::cancelled());
      auto sending = rt->eas->command_with_provisioning("MeetingResponse", eas::meeting_response_request(entry),
                                                        eas::RequestOptions{});
      answer = co_await std::move(sending);
    }
    // Two layers can fail: the command itself, and the status inside an answer that did arrive.
    if (!*answer) co_return model::fail(eas::from_eas(answer->error()));
    if (auto judged = judge_meeting_answer(**answer); !judged) co_return judged;
    rt->push_wake.notify();
    co_return Result<void>{};
  }
  // Everything below reads and writes req.id as an event id, which a message id is not.
  if (req.from_message) {
    co_return model::fail(ErrorKind::Invalid, "respond from the calendar item to add a comment or skip the notification");
  }

  // Looked up ahead of the push, as are the row and its series, so that a failure here leaves the
  // server's item untouched.
  auto account = co_await detail::listed_account(*this, req.account_id);
  if (!account) co_return model::fail(std::move(account.error()));

  auto row = co_await detail::calendar_store_call(*this, [&] { return store::event_series_row(st, req.id); });
  if (!row) co_return model::fail(std::move(row.error()));
  auto stored = require_event_series(first_event_from_stored(row->series_json));
  if (!stored) co_return model::fail(std::move(stored.error()));
  calendar::Series series = std::move(*stored);
  // Changes only this copy; the stored row keeps the old response until the write at the end.
  record_response(series, req.response, req.occurrence_start);

  // The server comes first: if the push fails, the stored event stays as it was. The client id is
  // empty because a known server id makes this a Change, not an Add.
  auto pushing = push_series(shared_from_this(), rt, item.folder_id, series, item.server_id, std::string(), req.id);
  auto pushed = co_await std::move(pushing);
  if (!pushed) co_return model::fail(std::move(pushed.error()));
  model::Event event = event_for_series(series, req.account_id, item.folder_id);
  // event_for_series gives id 0, so the id is set here for the write to name the existing event.
  event.id = req.id;
  const store::SeriesColumns columns = series_columns(series);
  // The reply to the organizer is queued in the outbox with the event's write: it is sent,
  // retried and settled from Sent as any mail is, so a failed or unconfirmed answer never makes
  // a second reply. A reply that cannot be built leaves the response recorded.
  std::vector<store::CalendarMail> mails;
  // Held back until the event is written, because the server already has the response by then and
  // the store must record it too.
  std::optional<AppError> reply_failed;
  if (req.send) {
    auto reply =
        calendar::itip_reply(series, account->email, req.response, req.occurrence_start, req.comment, now_ms());
    if (!reply) {
      reply_failed = calendar::calendar_error_to_app_error(reply.error());
    } else {
      auto invitation = co_await detail::calendar_store_call(*this, [&] { return invitation_id(st, req.id); });
      if (!invitation) co_return model::fail(std::move(invitation.error()));
      store::CalendarMail mail;
      mail.draft.account_id = req.account_id;
      for (const std::string& to : reply->to) mail.draft.to.push_back(model::Addr::make("", to));
      mail.draft.subject = reply->subject;
      // A reply gets this far only with a comment, since a blank one took the command path.
      mail.draft.text = req.comment.value_or("");
      mail.method = "REPLY";
      mail.ics = std::move(reply->ics);
      mail.in_reply_to = std::move(*invitation);
      mails.push_back(std::move(mail));
    }
  }
  // With a reply, the event and its mail go through one store call, and the queued mail is
  // announced only after that call has succeeded. The call consumes mails, so the list must not be
  // used afterwards.
  auto written = co_await detail::calendar_store_call(*this, [&]() -> Result<void> {
    if (mails.empty()) {
      auto w = store::write_upsert_event(st, event, item.server_id, columns, std::nullopt);
      if (!w) return std::unexpected(std::move(w.error()));
      return {};
    }
    auto w = store::write_upsert_event_with_mail(st, event, item.server_id, columns, std::nullopt, std::move(mails));
    if (!w) return std::unexpected(std::move(w.error()));
    announce_queued(*this, *rt, w->queued.size());
    return {};
  });
  if (!written) co_return model::fail(std::move(written.error()));
  // The caller learns of the unbuilt reply although the response itself is already pushed and
  // stored.
  if (reply_failed) co_return model::fail(std::move(*reply_failed));
  rt->push_wake.notify();
  co_return Result<void>{};
}

}  // namespace morvane::engine
