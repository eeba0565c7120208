// Import and export of events and contacts as iCalendar and vCard files.
//
// An import is two calls: import_file keeps the file's text under a random preview id in the
// private "imports" folder and proposes a target; import_commit parses the kept text again and
// writes each item server first. Each item's store write also records its position under the
// preview's key in the target store, in the same job, so a commit retried after a failure goes
// on behind the items already imported; the kept text and the record go once every item is in.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "morvane/calendar/eas_series.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/vcard.hpp"
#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/calendar/vcard_reader.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/db_error.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/reads.hpp"

#include "activesync/item_push.hpp"
#include "engine_utils.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "pim/pim_blocking.hpp"
#include "pim/pim_files.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {

namespace {

using model::ErrorKind;
using model::Result;

// Goes into the prodid of both iCalendar texts written here, the series text kept in the store and
// the exported .ics, through stamped().
constexpr std::string_view kProdId = "-//Orvix//Morvane//EN";

// One answer for two cases in import_commit: an id that is_preview_id refuses, and kept text that
// cannot be read. A second commit of a finished preview ends here too, once its source file is
// gone.
model::AppError preview_expired() { return model::AppError::make(ErrorKind::Notfound, "import preview expired"); }

std::filesystem::path imports_folder(const EngineConfig& config) { return config.data_dir / "imports"; }
std::filesystem::path exports_folder(const EngineConfig& config) { return config.data_dir / "exports"; }

// Names a kv row in the target account's store, not in the app database, so that an item and its
// position can be written by one job. Preview id "ab12" gives "import.ab12".
std::string progress_key(std::string_view preview_id) { return fmt::format("import.{}", preview_id); }

// Only the text is folded to lower case, and only its ASCII letters, so the suffix must be given
// in lower case: "Trip.ICS" ends with ".ics", but nothing ends with ".ICS".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  // Checked first because the unsigned subtraction below would wrap for a text shorter than the
  // suffix.
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// ---- stored series ----

std::optional<calendar::Series> first_series(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = calendar::parse_ics(*text, {});
  if (!parsed || parsed->series.empty()) return std::nullopt;
  // stored_series writes one series per text, so for rows stored by an import the first series is
  // the whole content.
  return std::move(parsed->series.front());
}

// The dtstamp is the time of the call, so the options are made anew for each document and not
// kept.
calendar::WriteOptions stamped() {
  calendar::WriteOptions options;
  options.prodid = std::string(kProdId);
  options.dtstamp = now_ms();
  return options;
}

// The event record and series columns of a series as the store keeps it.
struct StoredSeries {
  model::Event event;
  store::SeriesColumns columns;
};

// Builds the row from the same series that was sent to the server, so a changed uid must be set
// before this runs. The event's id is left to the caller: import_commit fills it in when an
// existing row is updated.
StoredSeries stored_series(const calendar::Series& series, std::int64_t account_id, std::int64_t folder_id) {
  StoredSeries out;
  out.event = calendar::series_for_event(series, account_id, folder_id);
  // The row stands for the whole series, so it must not carry the start of a single occurrence.
  out.event.occurrence_start.reset();
  const calendar::SeriesSpan span = series.span();
  out.columns.span_start = span.start;
  out.columns.span_end = span.end;
  // The span views the one series in place, without copying it into a vector. Export later reads
  // this text back through first_series.
  out.columns.series_json = calendar::write_ics(std::span<const calendar::Series>(&series, 1), stamped());
  out.columns.floating = false;
  return out;
}

// ---- commit progress ----

std::set<std::size_t> parse_progress(const std::optional<std::string>& text) {
  std::set<std::size_t> out;
  if (!text) return out;
  for (std::string_view part : split_to_vec(*text, ',')) {
    // A part that is not a number is dropped without an error, which makes its position count as
    // not imported. "0,2,x" gives {0, 2}.
    if (auto n = parse_u32_text(part)) out.insert(*n);
  }
  return out;
}

// The set is ordered and holds no duplicates, so the text is too: adding 2 to {0, 5} gives
// "0,2,5", which parse_progress reads back to the same set.
std::string format_progress(const std::set<std::size_t>& done) {
  std::string out;
  for (std::size_t i : done) {
    if (!out.empty()) out += ',';
    out += std::to_string(i);
  }
  return out;
}

// Adds the position to the record inside the item's own write job.
Result<void> record_position(store::Connection& conn, const std::string& key, std::size_t position) {
  // The record is read again through the job's own connection and extended, not overwritten from
  // the set import_commit holds in memory. An error from the read or the write goes back to the
  // item's job, which then returns it as its own result.
  auto now = store::kv_get_job(conn, key);
  if (!now) return std::unexpected(now.error());
  std::set<std::size_t> done = parse_progress(*now);
  done.insert(position);
  return store::kv_set_job(conn, key, format_progress(done));
}

// Runs as a write job of its own, since no item is written with it. A key that is not there
// matches no row, and that still counts as success.
Result<void> forget_progress(store::Store& st, const std::string& key) {
  return st.write(store::WriteQueue::Foreground, false, [&key](store::Connection& conn) -> Result<void> {
    auto del = conn.prepare_cached("DELETE FROM kv WHERE key = ?1");
    if (!del) return std::unexpected(store::map_sql_error(del.error()));
    if (auto b = (*del)->bind_all(key); !b) return std::unexpected(store::map_sql_error(b.error()));
    if (auto r = (*del)->exec(); !r) return std::unexpected(store::map_sql_error(r.error()));
    return {};
  });
}

// ---- the stored item an `update` import changes ----

struct Existing {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  // Empty when the stored item has no server id. Such an item is updated in the local store only,
  // with no push.
  std::optional<std::string> server_id;
  // The revision seen at lookup. It becomes the base revision of the update, so it has to be read
  // again after a push that may have stored the row anew.
  std::int64_t rev = 0;
};

// Reads by column position: each SELECT passed to find_existing must give id, folder_id,
// server_id, rev in this order.
store::DbResult<Existing> existing_from_row(const store::Statement& s) {
  Existing e;
  auto id = s.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  auto folder = s.get<std::int64_t>(1);
  if (!folder) return std::unexpected(folder.error());
  auto server = s.get<std::optional<std::string>>(2);
  if (!server) return std::unexpected(server.error());
  auto rev = s.get<std::int64_t>(3);
  if (!rev) return std::unexpected(rev.error());
  e.id = *id;
  e.folder_id = *folder;
  // NULL and empty text both end as no value, so later code can decide between a push and a local
  // write by testing the optional alone.
  if (*server && !(*server)->empty()) e.server_id = std::move(**server);
  e.rev = *rev;
  return e;
}

// No matching row is a success with an empty optional; only a failed lease or SQL error is an
// error. It waits on the database, so its callers run it inside pim::blocking.
template <class... P>
Result<std::optional<Existing>> find_existing(store::Store& st, std::string_view sql, const P&... params) {
  auto lease = st.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto row = store::optional_row(store::read_row(lease->conn(), sql, existing_from_row, params...));
  if (!row) return std::unexpected(store::map_sql_error(row.error()));
  return std::move(*row);
}

// Where several events share the uid, the lowest id wins, so the lookups before and after a push
// pick by the same rule.
Result<std::optional<Existing>> event_with_uid(store::Store& st, const std::string& uid) {
  return find_existing(st, "SELECT id, folder_id, server_id, rev FROM events WHERE uid = ?1 ORDER BY id LIMIT 1", uid);
}

// The stored contact the import counted this one a duplicate of: the same rule as the preview's
// marks (an equal address, else an equal display name).
Result<std::optional<Existing>> matching_contact(store::Store& st, const model::Contact& c) {
  // Remembers that the card had at least one address that is not empty. The display name is
  // compared only when it had none: a card whose addresses match nobody is a new contact even if
  // its name is already stored.
  bool has_address = false;
  for (const std::string& email : c.emails) {
    if (email.empty()) continue;
    has_address = true;
    // json_each turns the stored address array into one row per element, so one query compares
    // against all addresses of all contacts; elements that are not text are passed over.
    auto found = find_existing(st,
                               "SELECT c.id, c.folder_id, c.server_id, c.rev FROM contacts c, json_each(c.emails_json) e "
                               "WHERE e.type = 'text' AND e.value <> '' AND lower(e.value) = lower(?1) "
                               "ORDER BY c.id LIMIT 1",
                               email);
    // Ends at the first error or the first match. If two addresses of the card belong to different
    // stored contacts, the one listed first in the card decides.
    if (!found || *found) return found;
  }
  // A card with neither address nor name also ends here, as no match, and import_commit then adds
  // it as a new contact.
  if (has_address || c.display_name.empty()) return std::optional<Existing>();
  return find_existing(st, "SELECT id, folder_id, server_id, rev FROM contacts WHERE display_name = ?1 ORDER BY id LIMIT 1",
                       c.display_name);
}

// What the vCard says laid over the stored contact: the fields the card does not say (and those
// the reader never reads: photo, office, file-as) stay as they are.
model::Contact overlay(model::Contact stored, const model::Contact& read) {
  // The display name is a plain string, so being empty is its only sign of not being said; the
  // fields below are optionals and are tested for having a value.
  if (!read.display_name.empty()) stored.display_name = read.display_name;
  // Each pair points at the same field in both contacts, so the assignment writes straight into
  // the stored copy. A new optional text field needs a pair here, or updates will ignore it.
  for (auto [to, from] : {std::pair{&stored.first_name, &read.first_name}, {&stored.last_name, &read.last_name},
                          {&stored.middle_name, &read.middle_name}, {&stored.name_prefix, &read.name_prefix},
                          {&stored.name_suffix, &read.name_suffix}, {&stored.nickname, &read.nickname},
                          {&stored.company, &read.company}, {&stored.department, &read.department},
                          {&stored.job_title, &read.job_title}, {&stored.birthday, &read.birthday},
                          {&stored.anniversary, &read.anniversary}, {&stored.website, &read.website},
                          {&stored.notes, &read.notes}}) {
    if (*from) *to = *from;
  }
  // Lists are replaced whole, not merged: two stored phone numbers and a card with one leave one.
  // An empty list in the card keeps the stored list.
  if (!read.emails.empty()) stored.emails = read.emails;
  if (!read.phones.empty()) stored.phones = read.phones;
  if (!read.addresses.empty()) stored.addresses = read.addresses;
  if (!read.im.empty()) stored.im = read.im;
  if (!read.categories.empty()) stored.categories = read.categories;
  // The id and account were never touched, so the result still names the stored row; import_commit
  // relies on that when it uses c.id.
  return stored;
}

// The flags come back with the preview from the caller and may be shorter than the parsed list. A
// position past their end counts as no duplicate: with 3 flags, position 3 gives false.
bool marked(const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; }

}  // namespace

// Writes nothing to an account: it reads the file, marks duplicates and keeps the text for
// import_commit. The first listed account is only a proposal that the caller may change in the
// preview.
backend::Op<model::ImportPreview> Engine::import_file(std::string path) {
  auto text = co_await pim::blocking(*this, [&] { return read_import_text(path); });
  if (!text) co_return std::unexpected(text.error());
  auto accounts = co_await pim::blocking(*this, [&] { return stores_->app_db().list_accounts(); });
  if (!accounts) co_return std::unexpected(accounts.error());

  model::ImportPreview preview;
  std::shared_ptr<store::Store> target;
  // Without any account the preview is still made, just without a target; import_commit refuses it
  // until account and folder are set.
  if (!accounts->empty()) {
    preview.target_account_id = accounts->front().account.id;
    // A store that cannot be had leaves target null. The preview then comes without a proposed
    // folder and without duplicate marks, instead of failing.
    if (auto st = stores_->get(*preview.target_account_id)) target = std::move(*st);
  }
  auto id = new_preview_id();
  if (!id) co_return std::unexpected(id.error());
  preview.preview_id = std::move(*id);

  // The kind is taken from the file name, not its content, and a wrong ending is refused before
  // anything is written to the imports folder.
  if (ends_with_ci(path, ".ics")) {
    preview.kind = model::ImportKind::Ics;
  } else if (ends_with_ci(path, ".vcf")) {
    preview.kind = model::ImportKind::Vcf;
  } else {
    co_return model::fail(ErrorKind::Invalid, "only .ics and .vcf files can be imported");
  }

  // Parsing, duplicate lookups and the file write share one blocking call. The lambda fills
  // preview by reference, which holds because the coroutine is suspended until the call ends.
  auto read = co_await pim::blocking(*this, [&]() -> Result<void> {
    const model::FolderKind kind =
        preview.kind == model::ImportKind::Ics ? model::FolderKind::Calendar : model::FolderKind::Contacts;
    if (target) {
      // A failed lookup is treated like a missing folder: the preview succeeds with no folder
      // proposed.
      if (auto folder = store::folder_id_by_kind(*target, kind); folder && *folder) preview.target_folder_id = **folder;
    }
    if (preview.kind == model::ImportKind::Ics) {
      auto parsed = calendar::parse_ics(*text, {});
      if (!parsed) return std::unexpected(calendar::calendar_error_to_app_error(parsed.error()));
      preview.warnings = std::move(parsed->warnings);
      preview.events = collect_import_events(parsed->series, preview.target_account_id, preview.target_folder_id);
      // import_commit looks the marks up by an item's position in the parsed text, so they must
      // stay in the order of the parsed series. The contact marks below follow the same rule.
      if (target) preview.event_duplicates = check_event_uids_exist(*target, preview.events);
    } else {
      preview.contacts = calendar::read_vcards(*text);
      if (target) preview.contact_duplicates = collect_import_items(*target, preview.contacts);
    }
    // The text is kept last, so a calendar that does not parse leaves no file behind.
    const std::filesystem::path folder = imports_folder(config_);
    if (auto made = ensure_private_folder(folder); !made) return made;
    return write_new_file(folder / (preview.preview_id + ".src"), *text);
  });
  if (!read) co_return std::unexpected(read.error());
  // Items marked as duplicates are left out unless the caller picks another policy before the
  // commit.
  preview.duplicate_policy = model::DuplicatePolicy::Skip;
  co_return preview;
}

// Takes target, kind, policy and duplicate marks from the preview, but the items themselves from
// the kept text; changes made to the preview's events or contacts have no effect.
backend::Op<std::uint32_t> Engine::import_commit(model::ImportPreview preview) {
  if (!preview.target_account_id) co_return model::fail(ErrorKind::Invalid, "choose an account");
  if (!preview.target_folder_id) co_return model::fail(ErrorKind::Invalid, "choose a folder");
  // Only ids of our own making name a file: anything else is a preview that is not there.
  if (!is_preview_id(preview.preview_id)) co_return std::unexpected(preview_expired());
  const std::filesystem::path source = imports_folder(config_) / (preview.preview_id + ".src");
  auto text = co_await pim::blocking(*this, [&] { return read_import_text(source); });
  if (!text) co_return std::unexpected(preview_expired());

  const std::int64_t account_id = *preview.target_account_id;
  const std::int64_t folder_id = *preview.target_folder_id;
  std::optional<calendar::ParsedCalendar> calendar;
  std::vector<model::Contact> contacts;
  // The same parse of the same text as in import_file, so position i means the same item in the
  // marks, in the progress record and here.
  if (preview.kind == model::ImportKind::Ics) {
    auto parsed = calendar::parse_ics(*text, {});
    if (!parsed) co_return std::unexpected(calendar::calendar_error_to_app_error(parsed.error()));
    calendar = std::move(*parsed);
  } else {
    contacts = calendar::read_vcards(*text);
  }
  auto rt = runtime(account_id);
  if (!rt) co_return std::unexpected(rt.error());
  store::Store& st = *(*rt)->store;
  const std::string key = progress_key(preview.preview_id);
  auto recorded = co_await pim::blocking(*this, [&] { return store::kv_get(st, key); });
  if (!recorded) co_return std::unexpected(recorded.error());
  // Positions written by earlier tries. This set skips them below and is also what the result
  // counts.
  std::set<std::size_t> done = parse_progress(*recorded);
  const model::DuplicatePolicy policy = preview.duplicate_policy;
  auto self = shared_from_this();

  if (calendar) {
    for (std::size_t i = 0; i < calendar->series.size(); ++i) {
      // Tested before the policy, so an item already imported as a copy does not get a second copy
      // on a retry.
      if (done.contains(i)) continue;
      calendar::Series& series = calendar->series[i];
      const bool duplicate = marked(preview.event_duplicates, i);
      // A skipped duplicate is not put into the record, so it is not part of the returned count.
      if (duplicate && policy == model::DuplicatePolicy::Skip) continue;
      // A copy needs a uid of its own beside the stored event: uid "a" at time 5000 becomes
      // "a-copy-5000". It is set before the series is converted, so the server and the stored row
      // get the same uid.
      if (duplicate && policy == model::DuplicatePolicy::Copy) series.uid = fmt::format("{}-copy-{}", series.uid, now_ms());
      std::optional<Existing> existing;
      if (duplicate && policy == model::DuplicatePolicy::Update) {
        // If no event with the uid is found any more, existing stays empty and the series is
        // imported as a new event.
        auto found = co_await pim::blocking(*this, [&] { return event_with_uid(st, series.uid); });
        if (!found) co_return std::unexpected(found.error());
        existing = std::move(*found);
      }
      auto item = calendar::series_to_eas(series, calendar::Zone::utc());
      if (!item) co_return std::unexpected(calendar::calendar_error_to_app_error(item.error()));

      // An update stays in the folder its event is in; the chosen target folder is for new events
      // only.
      const std::int64_t into = existing ? existing->folder_id : folder_id;
      std::optional<std::string> server_id = existing ? existing->server_id : std::nullopt;
      // A new event and one the server knows are pushed. An existing event without a server id
      // skips the push and is changed in the store only.
      if (!existing || existing->server_id) {
        std::optional<eas::Element> kept;
        if (existing) {
          // Read from the stored row before the push, for calendar_commands to build on. A new
          // event has no such part and passes null.
          auto read = co_await pim::blocking(*this, [&] { return event_kept_server_part(st, existing->id); });
          if (!read) co_return std::unexpected(read.error());
          kept = std::move(*read);
        }
        eas::CalendarCommands cmds =
            eas::calendar_commands(*(*rt)->eas, *item, server_id, fmt::format("i{}", i), kept ? &*kept : nullptr);
        auto pushing = push_item_change(self, *rt, into, std::move(cmds.commands));
        auto pushed = co_await std::move(pushing);
        if (!pushed) co_return std::unexpected(pushed.error());
        // Only an add learns its server id from the push; an update keeps the id it was looked up
        // with.
        if (!existing) server_id = std::move(*pushed);
        // These commands need the event's server id, which a new event has only after the first
        // push, so they go in a second one.
        if (!cmds.after_add.empty() && server_id) {
          auto more = push_item_change(self, *rt, into, eas::exception_commands(cmds.after_add, *server_id));
          auto sent = co_await std::move(more);
          if (!sent) co_return std::unexpected(sent.error());
        }
        // A push that started the folder over stored the event again: the update goes on top.
        if (existing) {
          auto now = co_await pim::blocking(*this, [&] { return event_with_uid(st, series.uid); });
          if (!now) co_return std::unexpected(now.error());
          // The lookup is by uid and may give another row. The revision is taken over only if it
          // is still the same row.
          if (*now && (*now)->id == existing->id) existing->rev = (*now)->rev;
        }
      }
      StoredSeries row = stored_series(series, account_id, into);
      // Stays empty for a new event, which has no earlier revision to build on; an update passes
      // the row's id and revision together.
      std::optional<std::uint64_t> base_rev;
      if (existing) {
        row.event.id = existing->id;
        base_rev = static_cast<std::uint64_t>(existing->rev);
      }
      auto written = co_await pim::blocking(*this, [&] {
        return st.write(store::WriteQueue::Foreground, false, [&](store::Connection& conn) -> Result<bool> {
          auto w = store::upsert_event_job(conn, row.event, server_id, row.columns, base_rev);
          if (!w) return std::unexpected(w.error());
          // An error here becomes the job's result and ends the commit, so the position is added
          // to done below only when both writes succeeded.
          if (auto r = record_position(conn, key, i); !r) return std::unexpected(r.error());
          return true;
        });
      });
      if (!written) co_return std::unexpected(written.error());
      done.insert(i);
    }
  } else {
    for (std::size_t i = 0; i < contacts.size(); ++i) {
      if (done.contains(i)) continue;
      // The contact is moved out of the list; its slot is not read again. Under the Copy policy a
      // duplicate goes on from here unchanged, just like a new contact.
      model::Contact c = std::move(contacts[i]);
      const bool duplicate = marked(preview.contact_duplicates, i);
      if (duplicate && policy == model::DuplicatePolicy::Skip) continue;
      c.account_id = account_id;
      c.folder_id = folder_id;
      std::optional<std::string> server_id;
      // True only once a stored contact was found. An update that finds none leaves it false and
      // becomes an add to the chosen folder.
      bool changed = false;
      if (duplicate && policy == model::DuplicatePolicy::Update) {
        auto found = co_await pim::blocking(*this, [&] { return matching_contact(st, c); });
        if (!found) co_return std::unexpected(found.error());
        if (*found) {
          auto stored = co_await pim::blocking(*this, [&] { return store::get_contact(st, (*found)->id); });
          if (!stored) co_return std::unexpected(stored.error());
          // From here c is the stored contact with the card's fields laid over it, so the folder
          // set above is replaced by the stored one, and the revision is set from the lookup.
          c = overlay(std::move(*stored), c);
          c.folder_id = (*found)->folder_id;
          c.base_rev = static_cast<std::uint64_t>((*found)->rev);
          server_id = (*found)->server_id;
          changed = true;
        }
      }
      // The same choice as for events: only an existing contact without a server id is written
      // without a push.
      if (!changed || server_id) {
        std::vector<eas::SyncCommand> cmd;
        if (changed) {
          // Here c.id is the stored row's id, taken over by the overlay, so the change is made
          // against that row.
          auto data = co_await pim::blocking(*this, [&] { return contact_change_data(st, c.id, c); });
          if (!data) co_return std::unexpected(data.error());
          cmd.push_back({eas::SyncCommand::Change{*server_id, std::move(*data)}});
        } else {
          cmd.push_back({eas::SyncCommand::Add{fmt::format("c{}", now_ms()), eas::contact_to_eas(c)}});
        }
        auto pushing = push_item_change(self, *rt, c.folder_id, std::move(cmd));
        auto pushed = co_await std::move(pushing);
        if (!pushed) co_return std::unexpected(pushed.error());
        if (!changed) server_id = std::move(*pushed);
        if (changed) {
          // The push may have stored the row again under a new revision, and the old one would no
          // longer fit. Unlike events, the row is read by its id, and a row that cannot be read
          // ends the commit.
          auto now = co_await pim::blocking(*this, [&] { return store::get_contact(st, c.id); });
          if (!now) co_return std::unexpected(now.error());
          c.base_rev = now->rev;
        }
      }
      auto written = co_await pim::blocking(*this, [&] {
        return st.write(store::WriteQueue::Foreground, false, [&](store::Connection& conn) -> Result<bool> {
          // The base revision travels inside the contact, while the event job takes it as a
          // separate argument.
          auto w = store::upsert_contact_job(conn, c, server_id);
          if (!w) return std::unexpected(w.error());
          if (auto r = record_position(conn, key, i); !r) return std::unexpected(r.error());
          return true;
        });
      });
      if (!written) co_return std::unexpected(written.error());
      done.insert(i);
    }
  }

  // The source first: a record without its source is a finished preview, while a source whose
  // record went first would import everything again.
  co_await pim::blocking(*this, [&] {
    // With an error code, remove does not throw. A failure of this clean-up is ignored, since the
    // items are already in and the commit must still report its count.
    std::error_code ec;
    std::filesystem::remove(source, ec);
    // Without any imported item there is no record to delete, for example when every item was a
    // skipped duplicate.
    if (!done.empty()) (void)forget_progress(st, key);
    return model::Result<void>{};
  });
  // Counts the positions of earlier tries too: 4 items before a failure and 6 on the retry give
  // 10.
  co_return static_cast<std::uint32_t>(done.size());
}

namespace {

// Gives a missing event and a missing contact the same message in exports; errors of other kinds
// pass through unchanged.
model::AppError missing_or(model::AppError e) {
  if (e.kind == ErrorKind::Notfound) return model::AppError::make(ErrorKind::Notfound, "not found");
  return e;
}

// One iCalendar document of the events' stored series; an event whose series text is missing
// or does not read is left out.
Result<std::string> events_text(const store::Stores& stores, std::span<const model::ItemRef> items) {
  std::vector<calendar::Series> series;
  for (const model::ItemRef& ref : items) {
    auto st = stores.get(ref.account_id);
    // An account or event that cannot be read ends the whole export, unlike an event with
    // unreadable series text.
    if (!st) return std::unexpected(st.error());
    auto row = store::event_series_row(**st, ref.id);
    if (!row) return std::unexpected(missing_or(row.error()));
    if (auto s = first_series(row->series_json)) series.push_back(std::move(*s));
  }
  return calendar::write_ics(series, stamped());
}

Result<std::string> contacts_text(const store::Stores& stores, std::span<const model::ItemRef> items) {
  // Every contact must be found: the first error ends the export, and no text of the others is
  // returned.
  std::vector<model::Contact> contacts;
  for (const model::ItemRef& ref : items) {
    auto st = stores.get(ref.account_id);
    if (!st) return std::unexpected(st.error());
    auto c = store::get_contact(**st, ref.id);
    if (!c) return std::unexpected(missing_or(c.error()));
    contacts.push_back(std::move(*c));
  }
  return calendar::write_vcards(contacts);
}

using ExportText = Result<std::string> (*)(const store::Stores&, std::span<const model::ItemRef>);

Result<std::string> export_to(const store::Stores& stores, const model::ExportReq& req, ExportText text) {
  // The whole text is built before the destination is touched, so a missing item leaves a file
  // already there as it was.
  auto body = text(stores, req.items);
  if (!body) return std::unexpected(body.error());
  if (auto w = replace_file(req.dest_path, *body); !w) return std::unexpected(w.error());
  return req.dest_path;
}

// One item into a new file of its own in the program's private exports folder: nobody else
// can have made the name, or can read what is written there.
Result<std::string> export_one(const EngineConfig& config, const store::Stores& stores, model::ItemRef ref,
                               std::string_view what, std::string_view ext, ExportText text) {
  // Passes the single item as a span of one, so the same text functions serve both kinds of
  // export. The text comes first: a missing item creates neither folder nor file.
  auto body = text(stores, std::span<const model::ItemRef>(&ref, 1));
  if (!body) return std::unexpected(body.error());
  const std::filesystem::path folder = exports_folder(config);
  if (auto made = ensure_private_folder(folder); !made) return std::unexpected(made.error());
  // Used here only as a random part of the file name, so exporting the same item again gets
  // another name.
  auto tag = new_preview_id();
  if (!tag) return std::unexpected(tag.error());
  // Event 7 of account 2 becomes "morvane-event-2-7-", then the first 16 characters of the tag,
  // then ".ics".
  const std::filesystem::path path =
      folder / fmt::format("morvane-{}-{}-{}-{}.{}", what, ref.account_id, ref.id, tag->substr(0, 16), ext);
  if (auto w = write_new_file(path, *body); !w) return std::unexpected(w.error());
  return path.string();
}

}  // namespace

// Captures by reference hold here because req lives in the coroutine's frame until the awaited
// call is done.
backend::Op<std::string> Engine::export_events(model::ExportReq req) {
  co_return co_await pim::blocking(*this, [&] { return export_to(*stores_, req, events_text); });
}

backend::Op<std::string> Engine::export_contacts(model::ExportReq req) {
  co_return co_await pim::blocking(*this, [&] { return export_to(*stores_, req, contacts_text); });
}

// Returns the path of the new file, which the caller needs since it did not choose the name.
backend::Op<std::string> Engine::export_event(std::int64_t account_id, std::int64_t id) {
  co_return co_await pim::blocking(
      *this, [&] { return export_one(config_, *stores_, {account_id, id}, "event", "ics", events_text); });
}

backend::Op<std::string> Engine::export_contact(std::int64_t account_id, std::int64_t id) {
  co_return co_await pim::blocking(
      *this, [&] { return export_one(config_, *stores_, {account_id, id}, "contact", "vcf", contacts_text); });
}

}  // namespace morvane::engine
