// The account database schema (account.db) as its numbered migration steps. run_migrations
// applies them in order, each in its own transaction followed by "PRAGMA user_version = N".
//
// The full-text table is an ordinary FTS5 table (SQLite 3.40 has no contentless_delete): it
// keeps its own copy of the indexed text, and entries leave it by rowid.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace morvane::store {

struct Migration {
  std::int64_t version;
  std::string_view sql;
};

namespace schema {

inline constexpr std::string_view kAccountStep1 = R"sql(
CREATE TABLE folders (
  id INTEGER PRIMARY KEY,
  server_id TEXT UNIQUE,
  parent_id INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  eas_type INTEGER,
  local INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX folders_parent ON folders(parent_id);

CREATE TABLE folder_counts (
  folder_id INTEGER PRIMARY KEY,
  total INTEGER NOT NULL DEFAULT 0,
  unread INTEGER NOT NULL DEFAULT 0
);
CREATE TRIGGER folders_ai AFTER INSERT ON folders BEGIN
  INSERT INTO folder_counts(folder_id) VALUES (NEW.id);
END;
CREATE TRIGGER folders_ad AFTER DELETE ON folders BEGIN
  DELETE FROM folder_counts WHERE folder_id = OLD.id;
END;

CREATE TABLE sync_state (
  folder_id INTEGER PRIMARY KEY REFERENCES folders(id) ON DELETE CASCADE,
  sync_key TEXT NOT NULL DEFAULT '0',
  cursor TEXT,
  backfill_done INTEGER NOT NULL DEFAULT 0,
  backfill_total INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER,
  updated_at INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
) WITHOUT ROWID;

CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  server_id TEXT,
  from_name TEXT,
  from_email TEXT NOT NULL DEFAULT '',
  from_key TEXT NOT NULL DEFAULT '',
  to_preview TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  subject_key TEXT NOT NULL DEFAULT '',
  preview TEXT NOT NULL DEFAULT '',
  date INTEGER NOT NULL,
  read INTEGER NOT NULL DEFAULT 0,
  flagged INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  importance INTEGER NOT NULL DEFAULT 1,
  size INTEGER NOT NULL DEFAULT 0,
  conversation_id TEXT,
  message_id_hdr TEXT,
  last_verb INTEGER,
  fts_state INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX messages_server ON messages(folder_id, server_id) WHERE server_id IS NOT NULL;
CREATE INDEX messages_by_date ON messages(folder_id, date, id);
CREATE INDEX messages_by_from ON messages(folder_id, from_key, date, id);
CREATE INDEX messages_by_subject ON messages(folder_id, subject_key, date, id);
CREATE INDEX messages_by_size ON messages(folder_id, size, id);
CREATE INDEX messages_by_flag ON messages(folder_id, flagged, date, id);
CREATE INDEX messages_by_importance ON messages(folder_id, importance, date, id);
CREATE INDEX messages_flagged ON messages(date, id) WHERE flagged = 1;
CREATE INDEX messages_unread ON messages(date, id) WHERE read = 0;
CREATE INDEX messages_conv ON messages(conversation_id) WHERE conversation_id IS NOT NULL;
CREATE INDEX messages_fts_todo ON messages(id) WHERE fts_state = 0;
CREATE INDEX messages_msgid ON messages(message_id_hdr) WHERE message_id_hdr IS NOT NULL;

CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  UPDATE folder_counts SET total = total + 1, unread = unread + (NEW.read = 0)
    WHERE folder_id = NEW.folder_id;
END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  UPDATE folder_counts SET total = total - 1, unread = unread - (OLD.read = 0)
    WHERE folder_id = OLD.folder_id;
  DELETE FROM messages_fts WHERE rowid = OLD.id AND OLD.fts_state > 0;
  DELETE FROM rule_queue WHERE message_id = OLD.id;
  DELETE FROM fts_body_queue WHERE message_id = OLD.id;
END;
CREATE TRIGGER messages_au_read AFTER UPDATE OF read ON messages
  WHEN OLD.folder_id = NEW.folder_id AND OLD.read <> NEW.read BEGIN
  UPDATE folder_counts SET unread = unread + (NEW.read = 0) - (OLD.read = 0)
    WHERE folder_id = NEW.folder_id;
END;
CREATE TRIGGER messages_au_folder AFTER UPDATE OF folder_id ON messages
  WHEN OLD.folder_id <> NEW.folder_id BEGIN
  UPDATE folder_counts SET total = total - 1, unread = unread - (OLD.read = 0)
    WHERE folder_id = OLD.folder_id;
  UPDATE folder_counts SET total = total + 1, unread = unread + (NEW.read = 0)
    WHERE folder_id = NEW.folder_id;
END;

CREATE TABLE message_details (
  message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  reply_to_json TEXT NOT NULL DEFAULT '[]',
  meeting_json TEXT,
  headers_json TEXT
);

CREATE TABLE bodies (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  blob_hash TEXT NOT NULL REFERENCES blobs(hash),
  truncated INTEGER NOT NULL DEFAULT 0,
  fetched_at INTEGER NOT NULL,
  PRIMARY KEY (message_id, kind)
) WITHOUT ROWID;
CREATE INDEX bodies_blob ON bodies(blob_hash);
CREATE TRIGGER bodies_ai AFTER INSERT ON bodies BEGIN
  UPDATE blobs SET local = 1 WHERE hash = NEW.blob_hash AND EXISTS (
    SELECT 1 FROM messages m JOIN folders f ON f.id = m.folder_id
    WHERE m.id = NEW.message_id AND f.local = 1);
END;
CREATE TRIGGER bodies_ad AFTER DELETE ON bodies BEGIN
  UPDATE blobs SET local = EXISTS (
    SELECT 1 FROM bodies b JOIN messages m ON m.id = b.message_id
    JOIN folders f ON f.id = m.folder_id
    WHERE b.blob_hash = OLD.blob_hash AND f.local = 1)
  WHERE hash = OLD.blob_hash;
END;
CREATE TRIGGER messages_au_local AFTER UPDATE OF folder_id ON messages
  WHEN OLD.folder_id <> NEW.folder_id BEGIN
  UPDATE blobs SET local = EXISTS (
    SELECT 1 FROM bodies b JOIN messages m ON m.id = b.message_id
    JOIN folders f ON f.id = m.folder_id
    WHERE b.blob_hash = blobs.hash AND f.local = 1)
  WHERE hash IN (SELECT blob_hash FROM bodies WHERE message_id = NEW.id);
END;

CREATE TABLE attachments (
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  file_reference TEXT,
  name TEXT NOT NULL,
  mime TEXT NOT NULL DEFAULT 'application/octet-stream',
  size INTEGER NOT NULL DEFAULT 0,
  inline INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  blob_hash TEXT REFERENCES blobs(hash)
);
CREATE INDEX attachments_msg ON attachments(message_id);
CREATE INDEX attachments_blob ON attachments(blob_hash) WHERE blob_hash IS NOT NULL;

CREATE TABLE blobs (
  hash TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  last_access INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  local INTEGER NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0
) WITHOUT ROWID;
CREATE INDEX blobs_lru ON blobs(last_access) WHERE local = 0 AND pinned = 0;

CREATE VIRTUAL TABLE messages_fts USING fts5(
  subject, sender, recipients, preview, body,
  tokenize = 'unicode61 remove_diacritics 2',
  prefix = '2 3'
);
INSERT INTO messages_fts(messages_fts, rank) VALUES ('rank', 'bm25(10.0, 6.0, 3.0, 2.0, 1.0)');

CREATE TABLE fts_body_queue (
  message_id INTEGER PRIMARY KEY
);
CREATE TABLE rule_queue (
  message_id INTEGER PRIMARY KEY,
  queued_at INTEGER NOT NULL
);
CREATE TABLE rule_sets (
  version INTEGER PRIMARY KEY,
  json TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'local',
  server_etag TEXT,
  server_version INTEGER,
  rejected TEXT,
  last_push_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE remote_content (
  sender TEXT PRIMARY KEY,
  allow INTEGER NOT NULL
) WITHOUT ROWID;

CREATE TABLE contacts (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  server_id TEXT,
  display_name TEXT NOT NULL,
  sort_key TEXT NOT NULL,
  first_name TEXT,
  last_name TEXT,
  company TEXT,
  job_title TEXT,
  emails_json TEXT NOT NULL DEFAULT '[]',
  phones_json TEXT NOT NULL DEFAULT '[]',
  addresses_json TEXT NOT NULL DEFAULT '[]',
  birthday TEXT,
  notes TEXT,
  photo_blob TEXT REFERENCES blobs(hash),
  search_text TEXT NOT NULL DEFAULT '',
  contact_json TEXT,
  rev INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX contacts_server ON contacts(folder_id, server_id) WHERE server_id IS NOT NULL;
CREATE INDEX contacts_sort ON contacts(folder_id, sort_key);
CREATE INDEX contacts_sort_all ON contacts(sort_key);

CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  server_id TEXT,
  uid TEXT NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  location TEXT,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  timezone TEXT,
  organizer_json TEXT,
  attendees_json TEXT NOT NULL DEFAULT '[]',
  recurrence_json TEXT,
  exceptions_json TEXT,
  reminder_minutes INTEGER,
  busy_status TEXT NOT NULL DEFAULT 'busy',
  body_text TEXT,
  is_meeting INTEGER NOT NULL DEFAULT 0,
  response TEXT,
  rev INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX events_server ON events(folder_id, server_id) WHERE server_id IS NOT NULL;
CREATE INDEX events_uid ON events(uid);
CREATE INDEX events_start ON events(start) WHERE recurrence_json IS NULL;

CREATE TABLE event_instances (
  event_id INTEGER NOT NULL REFERENCES events(id) ON DELETE CASCADE,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  PRIMARY KEY (event_id, start)
) WITHOUT ROWID;
CREATE INDEX event_instances_start ON event_instances(start, end);

CREATE TABLE drafts (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  to_json TEXT NOT NULL DEFAULT '[]',
  cc_json TEXT NOT NULL DEFAULT '[]',
  bcc_json TEXT NOT NULL DEFAULT '[]',
  subject TEXT NOT NULL DEFAULT '',
  html TEXT,
  text TEXT,
  mode TEXT NOT NULL DEFAULT 'new',
  source_message_id INTEGER,
  importance INTEGER NOT NULL DEFAULT 1,
  read_receipt INTEGER NOT NULL DEFAULT 0,
  ui_open INTEGER NOT NULL DEFAULT 0,
  selection_start INTEGER NOT NULL DEFAULT 0,
  selection_end INTEGER NOT NULL DEFAULT 0,
  focus TEXT,
  window_json TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  saved_at INTEGER NOT NULL,
  server_id TEXT,
  server_revision TEXT,
  synced_revision INTEGER NOT NULL DEFAULT 0,
  sync_state TEXT NOT NULL DEFAULT 'local'
);
CREATE INDEX drafts_open ON drafts(id) WHERE ui_open = 1;

CREATE TABLE draft_attachments (
  id INTEGER PRIMARY KEY,
  draft_id INTEGER NOT NULL REFERENCES drafts(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  inline INTEGER NOT NULL DEFAULT 0,
  content_id TEXT,
  blob_hash TEXT NOT NULL REFERENCES blobs(hash)
);
CREATE INDEX draft_attachments_draft ON draft_attachments(draft_id);
CREATE INDEX draft_attachments_blob ON draft_attachments(blob_hash);

CREATE TABLE outbox (
  draft_id INTEGER PRIMARY KEY REFERENCES drafts(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'queued',
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER,
  error TEXT,
  queued_at INTEGER NOT NULL
);
)sql";

inline constexpr std::string_view kAccountStep2 = R"sql(
ALTER TABLE events ADD COLUMN span_start INTEGER;
ALTER TABLE events ADD COLUMN span_end INTEGER;
ALTER TABLE events ADD COLUMN floating INTEGER NOT NULL DEFAULT 0;
ALTER TABLE events ADD COLUMN series_json TEXT;
ALTER TABLE events ADD COLUMN event_json TEXT;
UPDATE events SET span_start = start, span_end = CASE WHEN recurrence_json IS NULL THEN end END;
CREATE INDEX events_span_bounded ON events(span_end, span_start) WHERE span_end IS NOT NULL;
CREATE INDEX events_span_open ON events(span_start) WHERE span_end IS NULL;
DROP TABLE event_instances;
CREATE TABLE event_instances (
  event_id INTEGER NOT NULL,
  recurrence_id INTEGER NOT NULL,
  start INTEGER NOT NULL,
  end INTEGER NOT NULL,
  all_day INTEGER NOT NULL DEFAULT 0,
  event_json TEXT,
  PRIMARY KEY (event_id, recurrence_id)
) WITHOUT ROWID;
CREATE INDEX event_instances_start ON event_instances(start, end);
CREATE TRIGGER events_ad_instances AFTER DELETE ON events BEGIN
  DELETE FROM event_instances WHERE event_id = OLD.id;
END;
)sql";

inline constexpr std::string_view kAccountStep3 = R"sql(
ALTER TABLE messages ADD COLUMN keywords TEXT;
)sql";

// A queued mail may carry a calendar part: the method and iCalendar text of a meeting's
// invitation, update or cancellation.
inline constexpr std::string_view kAccountStep4 = R"sql(
ALTER TABLE drafts ADD COLUMN calendar_method TEXT;
ALTER TABLE drafts ADD COLUMN calendar_ics TEXT;
)sql";

// send_id: 32 random hexadecimal digits given to a draft when it is first queued, kept across
// attempts: the local part of the mail's Message-ID and the ClientId of its SendMail. Rows of an
// older store get theirs here.
inline constexpr std::string_view kAccountStep5 = R"sql(
ALTER TABLE outbox ADD COLUMN send_id TEXT;
UPDATE outbox SET send_id = lower(hex(randomblob(16)));
)sql";

// sending_since: when the attempt of an entry in `sending` began (milliseconds since the epoch);
// NULL for any other state, and for a row an older build left in `sending`. A queued meeting
// reply keeps the Message-ID of the invitation it answers in calendar_in_reply_to.
inline constexpr std::string_view kAccountStep6 = R"sql(
ALTER TABLE outbox ADD COLUMN sending_since INTEGER;
ALTER TABLE drafts ADD COLUMN calendar_in_reply_to TEXT;
)sql";

// A folder listed again from the start (its sync key given up) holds, until the new listing has
// ended, the server ids of the items it held when the listing began that the listing has not
// named yet: at its end, those are the items the server no longer has.
inline constexpr std::string_view kAccountStep7 = R"sql(
CREATE TABLE relist_unseen (
  folder_id INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  server_id TEXT NOT NULL,
  PRIMARY KEY (folder_id, server_id)
) WITHOUT ROWID;
)sql";

// The fields of a contact's server item that the contact does not hold, as a WBXML document
// whose root is the item's ApplicationData; sent back with every change of the contact. NULL
// when there were none (and for rows an older build stored, until the server sends them again).
inline constexpr std::string_view kAccountStep8 = R"sql(
ALTER TABLE contacts ADD COLUMN server_unread BLOB;
)sql";

// The same for an event's server item: what its series does not hold, sent back with every
// change of the event.
inline constexpr std::string_view kAccountStep9 = R"sql(
ALTER TABLE events ADD COLUMN server_unread BLOB;
)sql";

// A new message's folder counts are raised by the statement after its insert (upsert_messages),
// not by a trigger: an insert that fires a trigger and checks a foreign key keeps a statement
// journal of every page it touches, which made the first sync's writer twice as slow.
inline constexpr std::string_view kAccountStep10 = R"sql(
DROP TRIGGER messages_ai;
)sql";

// The newest schema version of account.db.
inline constexpr std::int64_t kAccountVersion = 10;

inline constexpr std::array<Migration, 10> kAccountMigrations = {{
    {1, kAccountStep1},
    {2, kAccountStep2},
    {3, kAccountStep3},
    {4, kAccountStep4},
    {5, kAccountStep5},
    {6, kAccountStep6},
    {7, kAccountStep7},
    {8, kAccountStep8},
    {9, kAccountStep9},
    {10, kAccountStep10},
}};

}  // namespace schema
}  // namespace morvane::store
