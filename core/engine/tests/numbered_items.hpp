// Items numbered 1 up as a server hands them out, for the sync tests of every kind of folder,
// and the server ids of what a folder holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::engine::testing {

// The ApplicationData of contact `i`.
inline eas::Element numbered_contact(int i) {
  model::Contact c;
  c.display_name = fmt::format("Person {}", i);
  c.first_name = "Person";
  c.last_name = std::to_string(i);
  c.emails = {fmt::format("person{}@example.org", i)};
  return eas::contact_to_eas(c);
}

// The ApplicationData of event `i`: half an hour in December 2026, in UTC.
inline eas::Element numbered_event(int i) {
  calendar::EasCalendarItem e;
  e.time_zone = std::string(228, 'A') + "AA==";  // UTC
  e.dt_stamp = "20261215T080000Z";
  e.start_time = fmt::format("202612{:02}T{:02}0000Z", 1 + i % 28, i % 20);
  e.end_time = fmt::format("202612{:02}T{:02}3000Z", 1 + i % 28, i % 20);
  e.subject = fmt::format("Event {}", i);
  e.uid = fmt::format("numbered-event-{}@example.test", i);
  return eas::event_to_eas(e);
}

// Runs `sql` on the store at `db` through a connection of its own, as another program would;
// waits out the engine's own connections while they close.
inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  auto c = store::Connection::open(db, store::open_flags::readwrite);
  ASSERT_TRUE(c) << c.error().message;
  ASSERT_TRUE(c->set_busy_timeout(std::chrono::seconds(60)));
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().message;
}

// Server ids of the folder's rows in `table` (messages, contacts or events); fails on one
// stored twice.
inline std::set<std::string> stored_server_ids(store::Store& st, const std::string& table,
                                               std::int64_t folder) {
  auto lease = st.reader_pool().lease();
  EXPECT_TRUE(lease);
  if (!lease) return {};
  auto ids = store::collect_rows(
      lease->conn(), "SELECT server_id FROM " + table + " WHERE folder_id = ?1",
      [](const store::Statement& s) { return s.get<std::string>(0); }, folder);
  EXPECT_TRUE(ids) << ids.error().message;
  std::set<std::string> out;
  for (const auto& id : ids.value_or(std::vector<std::string>{})) {
    EXPECT_TRUE(out.insert(id).second) << "stored twice: " << id;
  }
  return out;
}

}  // namespace morvane::engine::testing
