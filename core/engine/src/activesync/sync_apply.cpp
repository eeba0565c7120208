/*
 * Turns a parsed ActiveSync Sync answer into one batch for the folder's store: rows, removals, the
 * new sync state and the list of items the server named. Mail, calendar and contacts each have an
 * apply function that prepares everything first and then makes a single save call, so an error on
 * the way returns before that save. Mail does more: it tells back-fill from new mail, completes
 * partial changes from the stored message, and announces arrivals after the save. The remaining
 * functions are lookups on the account's store and settings: server places of messages, cached
 * directory photos, the sync window and whether a folder is carried by IMAP.
 */
#include "activesync/sync_apply.hpp"

#include <charconv>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/sync_batch.hpp"

#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "message_rows.hpp"

namespace morvane::engine {
namespace {

namespace em = eas::tags::email;
using eas::Element;
using eas::Tag;

constexpr Tag kBody{17, 0x0A};
constexpr Tag kAttachments{17, 0x0E};
constexpr Tag kConversationId{22, 0x09};
constexpr Tag kLastVerbExecuted{22, 0x0B};
constexpr Tag kLastVerbExecutionTime{22, 0x0C};
// Seven days in milliseconds: how long a recorded missing photo is believed.
constexpr std::int64_t kGalMissingMs = 604'800'000;

// Tests presence, not content: an element sent empty counts as given. The partial-change logic
// depends on that difference.
bool has(const Element& data, Tag t) { return data.child(t) != nullptr; }

// Names each added and changed item, also those that yield no row, such as a flag-only change or a
// calendar item that could not be mapped. Deletions are not named.
store::Listing listing_of(const eas::SyncResponse& answer, store::ListingStep step) {
  store::Listing out{step, {}};
  out.named.reserve(answer.adds.size() + answer.changes.size());
  for (const auto& item : answer.adds) out.named.push_back(item.server_id);
  for (const auto& item : answer.changes) out.named.push_back(item.server_id);
  return out;
}

// Three outcomes: no Flag element leaves the stored flag alone, a value of 2 sets it, and a Flag
// element with anything else clears it.
std::optional<bool> flag_value(const Element& data, const eas::EmailItem& item) {
  if (!has(data, em::Flag)) return std::nullopt;
  return item.flag == std::uint8_t{2};
}

// The item's body when it came whole, as the body a fetch would store: plain text or HTML that
// the server did not mark truncated, in the message's own form. The Sync asks for plain text, so
// an HTML message's body here is the server's rendering of it: storing that would show the mail
// as plain text from then on, and a server that does not say the form is not taken at its word.
// (The size estimate is not a check: SOGo's runs a few bytes a line above the text it sends whole.)
std::optional<store::SyncBody> whole_body(const eas::EmailItem& item, std::size_t row) {
  if (!item.body || item.body->truncated) return std::nullopt;
  const eas::EmailBody& b = *item.body;
  if (b.body_type != 1 && b.body_type != 2) return std::nullopt;
  if (item.native_body_type != b.body_type) return std::nullopt;
  return store::SyncBody{row, b.body_type == 2 ? store::BodyKind::Html : store::BodyKind::Text, b.data};
}

}  // namespace

// True when no child element lies outside the listed ones, so data without any elements is also
// flag-only. Nodes that are not elements are skipped.
bool is_flag_only_change(const Element& data) {
  for (const auto& node : data.children) {
    const Element* e = node.element();
    if (!e) continue;
    if (!(e->is(em::Read) || e->is(em::Categories) || e->is(em::Flag) || e->is(kLastVerbExecuted) ||
          e->is(kLastVerbExecutionTime))) {
      return false;
    }
  }
  return true;
}

// `state` must be the one from before this answer was counted: count_backfill raises
// backfill_done, and the test for 0 would then fail. That test catches a mailbox that fits in one
// answer: more_available is false, but nothing is counted yet, the key is no longer "0" and no
// exchange has completed.
bool is_backfill_answer(const eas::SyncResponse& answer, const store::SyncState& state) {
  // A folder found empty has counted nothing either, but a completed exchange on its key (its
  // last_sync) ended that back-fill: what comes after is new mail.
  return answer.more_available || (state.backfill_done == 0 && state.sync_key != "0" && !state.last_sync);
}

store::SyncState count_backfill(store::SyncState state, const eas::SyncResponse& answer) {
  state.backfill_done += static_cast<std::int64_t>(answer.adds.size());
  // The total is only ever raised to match. With 100 done of 120, an answer with 50 adds gives 150
  // done and lifts the total to 150, so progress cannot pass its end.
  if (state.backfill_total < state.backfill_done) state.backfill_total = state.backfill_done;
  return state;
}

// Builds a complete row from a change that may hold only a few elements. The change is mapped as
// if it were a whole message, then each field whose element is absent is taken from the stored
// message. Without this, a change to the subject alone would wipe the sender, date and preview.
// Because presence decides, a subject sent empty does replace the stored one.
store::MessageUpsert merge_partial_change(std::string_view server_id, const Element& data,
                                          const model::MessageSummary& stored,
                                          const std::vector<model::Addr>& stored_to,
                                          const std::vector<model::Addr>& stored_cc,
                                          const std::vector<model::Addr>& stored_reply_to, std::int64_t now) {
  const eas::EmailItem item = eas::email_from_eas(data);
  store::MessageUpsert row = email_item_to_message_row(server_id, item, now);
  if (!has(data, em::Subject)) row.subject = stored.subject;
  if (!has(data, em::From)) row.from = stored.from;
  if (!has(data, em::DateReceived)) row.date = stored.date;
  if (!has(data, em::Read)) row.read = stored.read;
  if (!has(data, em::Flag)) row.flagged = stored.flagged;
  if (!has(data, em::Importance)) row.importance = stored.importance;
  if (!has(data, kBody)) row.preview = stored.preview;
  if (!has(data, kConversationId)) row.conversation_id = stored.conversation_id;
  // Either element can supply the recipient preview, so the stored one returns only when both are
  // absent.
  if (!has(data, em::DisplayTo) && !has(data, em::To)) row.to_preview = stored.to_preview;
  if (!has(data, kAttachments)) row.has_attachments = stored.has_attachments;
  // Any one of the three elements is enough to keep the size worked out from the change; the
  // stored size stands only when none of them came.
  if (!has(data, em::MIMESize) && !has(data, kAttachments) && !has(data, kBody)) {
    row.size = static_cast<std::int64_t>(stored.size);
  }
  // The details are written whole when any list is given: keep the stored ones beside it.
  if (!has(data, em::To)) row.to = stored_to;
  if (!has(data, em::Cc)) row.cc = stored_cc;
  if (!has(data, em::ReplyTo)) row.reply_to = stored_reply_to;
  return row;
}

// `state_before` serves only to recognise back-fill; `state` is what gets stored with the batch.
model::Result<void> apply_email_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                           const eas::SyncResponse& answer, const store::SyncState& state_before,
                                           const store::SyncState& state, store::ListingStep step) {
  store::Store& st = *rt.store;
  const std::int64_t now = now_ms();
  const bool backfill = is_backfill_answer(answer, state_before);

  store::MailSyncBatch batch;
  batch.rows.reserve(answer.adds.size() + answer.changes.size());
  const auto add_row = [&](const eas::EmailItem& item, store::MessageUpsert row) {
    // The body refers to its row by index, so it is built before the row is pushed: with two rows
    // present it gets index 2, the place the row takes next.
    if (auto body = whole_body(item, batch.rows.size())) batch.bodies.push_back(std::move(*body));
    batch.rows.push_back(std::move(row));
  };
  for (const auto& add : answer.adds) {
    const eas::EmailItem item = eas::email_from_eas(add.data);
    add_row(item, email_item_to_message_row(add.server_id, item, now));
  }
  for (const auto& change : answer.changes) {
    const eas::EmailItem item = eas::email_from_eas(change.data);
    // Goes by server id without looking the message up or rewriting its row. A value the change
    // did not give stays empty in the entry.
    if (is_flag_only_change(change.data)) {
      batch.flags.push_back({change.server_id, item.read, flag_value(change.data, item)});
      continue;
    }
    auto id = store::message_id_by_server_id(st, folder_id, change.server_id);
    // Leaving here saves nothing of the batch, so the sync state is not moved past changes that
    // were not stored.
    if (!id) return model::fail(std::move(id.error()));
    // A change to a message the store does not have is taken as a new one, with whatever fields it
    // brought.
    if (!*id) {
      add_row(item, email_item_to_message_row(change.server_id, item, now));
      continue;
    }
    auto summary = store::message_summary(st, **id);
    if (!summary) return model::fail(std::move(summary.error()));
    std::vector<model::Addr> to, cc, reply_to;
    // The stored lists are loaded only when the change brings at least one of the three. A change
    // with only Cc then keeps the stored To and Reply-To; a change with none passes empty lists
    // and saves the read.
    const bool lists_given = has(change.data, em::To) || has(change.data, em::Cc) || has(change.data, em::ReplyTo);
    if (lists_given) {
      auto detail = store::message_detail(st, **id);
      if (!detail) return model::fail(std::move(detail.error()));
      to = std::move(detail->to);
      cc = std::move(detail->cc);
      reply_to = std::move(detail->reply_to);
    }
    add_row(item, merge_partial_change(change.server_id, change.data, *summary, to, cc, reply_to, now));
  }
  // Runs after both loops, so new rows and merged ones get the same treatment. An account without
  // the marker skips it, but a failed read stops the batch, since the sizes could then be stored
  // in the wrong measure.
  auto sizes = store::kv_get(st, kAttachmentSizesKey);
  if (!sizes) return model::fail(std::move(sizes.error()));
  if (*sizes == "encoded") {
    for (auto& row : batch.rows) derive_decoded_sizes(row.attachments);
  }
  batch.removed.reserve(answer.deletes.size() + answer.soft_deletes.size());
  // Soft deletes are removed locally just like deletes.
  batch.removed.insert(batch.removed.end(), answer.deletes.begin(), answer.deletes.end());
  batch.removed.insert(batch.removed.end(), answer.soft_deletes.begin(), answer.soft_deletes.end());
  batch.state = state;
  batch.listing = listing_of(answer, step);
  // Back-filled mail is not an arrival and is written through the background queue. New mail uses
  // the foreground queue.
  batch.arrival = !backfill;
  batch.queue = backfill ? store::WriteQueue::Background : store::WriteQueue::Foreground;

  auto inserted = store::save_mail_sync_batch(st, folder_id, std::move(batch));
  if (!inserted) return model::fail(std::move(inserted.error()));
  // Announced only once the save has succeeded, and with what the save reports as inserted, so
  // changes to known messages raise no new-mail event.
  if (!backfill && !inserted->empty()) {
    engine.emit(backend::MailNew{rt.account_id, folder_id, std::move(*inserted)});
  }
  return {};
}

model::Result<void> apply_calendar_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                              const eas::SyncResponse& answer, const store::SyncState& state,
                                              store::ListingStep step) {
  (void)engine;
  std::vector<store::EventSyncRow> rows;
  const std::int64_t now = now_ms();
  auto add = [&](const eas::SyncItem& item) {
    auto read = calendar::series_from_eas(eas::calendar_item_from_eas(item.data));
    // An item that cannot be mapped is logged and left out, while the rest of the batch and the
    // new state are still saved. One bad item therefore does not hold up the folder.
    if (!read) {
      runtime::trace(
          runtime::TraceLevel::Warn, "engine",
          fmt::format("calendar item {} not mapped: {}", item.server_id, read.error().display()),
          {{"account", std::to_string(rt.account_id)}});
      return;
    }
    const calendar::Series& series = read->series;
    // An occurrence that spans the series' own start and end, so that instance_event yields the
    // event standing for the series as a whole.
    calendar::Occurrence whole;
    whole.recurrence_id = series.start;
    whole.start = series.start;
    whole.end = series.end;
    whole.all_day = series.time_basis.kind == calendar::TimeBasis::Kind::AllDay;
    model::Event event = series.instance_event(whole, 0, rt.account_id, folder_id, calendar::Zone::utc());
    // The row is the series, not one instance of it, so it must not carry an occurrence's start.
    event.occurrence_start.reset();
    const calendar::SeriesSpan span = series.span();
    calendar::WriteOptions options;
    options.dtstamp = now;
    store::SeriesColumns columns;
    // The span covers the series as a whole, whereas the event's own times are those of its first
    // occurrence.
    columns.span_start = span.start;
    columns.span_end = span.end;
    // The whole series is kept as iCalendar text beside the event, which by itself describes only
    // one occurrence.
    columns.series_json = calendar::write_ics(std::span<const calendar::Series>(&series, 1), options);
    columns.floating = !series.time_basis.is_zoned();
    store::EventSyncRow row{std::move(event), item.server_id, std::move(columns), std::nullopt};
    if (auto unread = eas::calendar_item_unread(item.data)) {
      // An item the encoder cannot write back is only kept without its extra fields.
      if (auto kept = unread->to_wbxml()) row.unread = std::move(*kept);
    }
    rows.push_back(std::move(row));
  };
  for (const auto& item : answer.adds) add(item);
  for (const auto& item : answer.changes) add(item);
  // Copied because the answer is const and the soft deletes are to be appended.
  std::vector<std::string> removed = answer.deletes;
  removed.insert(removed.end(), answer.soft_deletes.begin(), answer.soft_deletes.end());
  return store::save_calendar_sync_batch(*rt.store, folder_id, std::move(rows), std::move(removed), state,
                                         listing_of(answer, step));
}

model::Result<void> apply_contacts_sync_batch(Engine& engine, AccountRuntime& rt, std::int64_t folder_id,
                                              const eas::SyncResponse& answer, const store::SyncState& state,
                                              store::ListingStep step) {
  (void)engine;
  std::vector<store::ContactSyncRow> rows;
  // Unlike the calendar's `add`, this one can fail: a picture that cannot be stored ends the batch
  // before the save, so the sync state stays where it was.
  auto add = [&](const eas::SyncItem& item) -> model::Result<void> {
    eas::EasContact read = eas::contact_from_eas(item.data);
    store::ContactSyncRow row;
    row.contact = std::move(read.contact);
    // The ids come from the call, not from the item; both are set before the row is queued.
    row.contact.account_id = rt.account_id;
    row.contact.folder_id = folder_id;
    row.server_id = item.server_id;
    if (read.unread) {
      // An item the encoder cannot write back is only kept without its extra fields.
      if (auto kept = read.unread->to_wbxml()) row.unread = std::move(*kept);
    }
    if (read.picture) {
      // The picture is written to the blob store ahead of the batch, and the row carries just its
      // hash and size. If a later item fails, the blob is already there although no row of this
      // batch was saved.
      auto hash = store::store_photo_blob(*rt.store, *read.picture);
      if (!hash) return model::fail(std::move(hash.error()));
      row.photo_hash = std::move(*hash);
      row.photo_size = static_cast<std::int64_t>(read.picture->size());
    }
    rows.push_back(std::move(row));
    return {};
  };
  for (const auto& item : answer.adds) {
    if (auto r = add(item); !r) return r;
  }
  for (const auto& item : answer.changes) {
    if (auto r = add(item); !r) return r;
  }
  std::vector<std::string> removed = answer.deletes;
  removed.insert(removed.end(), answer.soft_deletes.begin(), answer.soft_deletes.end());
  return store::save_contact_sync_batch(*rt.store, folder_id, std::move(rows), std::move(removed), state,
                                        listing_of(answer, step));
}

model::Result<std::vector<MessageLocation>> resolve_message_locations(AccountRuntime& rt,
                                                                      std::span<const std::int64_t> ids) {
  auto places = store::message_places(*rt.store, ids);
  if (!places) return model::fail(std::move(places.error()));
  return resolve_message_locations(ids, *places);
}

// Answers in the order of `ids`, whatever the order of `places`; an id given twice appears twice.
// An id with no place fails the whole call with Notfound.
model::Result<std::vector<MessageLocation>> resolve_message_locations(std::span<const std::int64_t> ids,
                                                                      std::span<const store::MessagePlace> places) {
  std::unordered_map<std::int64_t, const store::MessagePlace*> by_id;
  by_id.reserve(places.size());
  // The map points into `places`, which must outlive it; both last for this call.
  for (const auto& p : places) by_id.emplace(p.id, &p);
  std::vector<MessageLocation> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return model::fail(model::AppError::make(model::ErrorKind::Notfound, "not found"));
    const store::MessagePlace& p = *it->second;
    // A message or folder without a server id cannot be named to the server and is skipped. The
    // result can thus be shorter than `ids`, so match entries by the id they carry, not by index.
    if (!p.server_id || !p.folder_server_id) continue;
    out.push_back({*p.server_id, id, p.folder_id, *p.folder_server_id});
  }
  return out;
}

// The stored text is either "none:" plus the time in ms at which no photo was found, or the key of
// a picture in the blob store. A failed read counts as not cached.
GalPhotoLookup cached_gal_photo(AccountRuntime& rt, std::string_view email, std::int64_t now) {
  auto value = store::kv_get(*rt.store, "galphoto:" + std::string(email));
  if (!value || !*value) return GalPhotoNotCached{};
  const std::string& text = **value;
  if (text.rfind("none:", 0) == 0) {
    std::string_view rest = std::string_view(text).substr(5);
    // std::from_chars does not accept a leading plus sign, so it is taken off first.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::int64_t at = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), at);
    // An empty, broken or only partly numeric time becomes 0, which is far enough back to have
    // expired, so the photo is looked up again.
    if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) at = 0;
    // With "none:1000" the photo is known missing while `now` is below 604801000; from that moment
    // it counts as not cached.
    if (now - at < kGalMissingMs) return GalPhotoKnownMissing{};
    return GalPhotoNotCached{};
  }
  // A key whose blob is no longer there falls through to not cached.
  if (auto path = store::cached_blob_path(*rt.store, text)) return GalPhotoCached{*path};
  return GalPhotoNotCached{};
}

std::uint32_t setting_sync_window_days(Engine& engine) {
  auto settings = engine.stores().app_db().settings();
  // Settings that cannot be read give a window of 30 days in place of an error.
  return settings ? settings->sync_window_days : 30;
}

// Needs both an IMAP channel on the account and a cursor starting with "imap:". Without the
// channel the answer is false even for such a cursor, and a sync state that cannot be read also
// gives false, so callers then treat the folder as an ActiveSync one.
bool folder_uses_imap(AccountRuntime& rt, std::int64_t folder_id) {
  if (!rt.imap) return false;
  auto state = store::sync_state(*rt.store, folder_id);
  if (!state || !state->cursor) return false;
  return state->cursor->size() >= 5 && state->cursor->rfind("imap:", 0) == 0;
}

}  // namespace morvane::engine
