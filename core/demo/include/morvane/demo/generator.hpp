// The sample-data generator of the demo backend: one account's folders, messages, contacts and
// events drawn from a MockRng in a fixed order, so that the same seed, account and scale give
// the same data on every start. Pure functions over their arguments; no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "morvane/demo/mock_rng.hpp"
#include "morvane/model/account.hpp"
#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::demo {

// What a message carries beyond its list row; message_get builds the full message from both.
struct MockMessageExtras {
  std::vector<model::Addr> to;
  std::vector<model::Addr> cc;
  std::vector<model::MessageAttachment> attachments;
  std::uint8_t html_style = 0;  // 0..6, selects the rendering of the body
  friend bool operator==(const MockMessageExtras&, const MockMessageExtras&) = default;
};

// An outbox entry of the demo backend (filled by sending; empty after generation).
struct MockOutboxEntry {
  model::Draft draft;
  std::uint32_t attempts = 0;
  model::OutboxState state = model::OutboxState::Queued;
  friend bool operator==(const MockOutboxEntry&, const MockOutboxEntry&) = default;
};

// Everything one account owns in the demo backend.
struct MockAccount {
  model::Account account;
  std::vector<model::Folder> folders;
  std::vector<model::MessageSummary> messages;  // folders in table order, then by index
  std::vector<model::Event> events;
  std::vector<model::Contact> contacts;
  std::vector<MockOutboxEntry> outbox;
  std::unordered_map<std::int64_t, MockMessageExtras> extras;
  std::unordered_map<std::int64_t, model::Draft> drafts;
  std::unordered_set<std::string> remote_allowed;  // lower-cased addresses or "@domain" keys
  // Counts the changes recount_folders has seen, so that what is worked out from the messages
  // can tell that it is out of date.
  std::uint64_t messages_version = 0;
};

// The sample owner and hosts.
inline constexpr std::string_view kOwnerFirstName = "Lena";
inline constexpr std::string_view kOwnerFullName = "Lena Hartmann";
inline constexpr std::string_view kWorkAddress = "lena.hartmann@orvix.example";
inline constexpr std::string_view kPersonalAddress = "lena@hartmann-home.example";
inline constexpr std::string_view kWorkHost = "mail.orvix.example";
inline constexpr std::string_view kPersonalHost = "eas.hartmann-home.example";
inline constexpr std::int64_t kSampleNow = 1793232000000;  // 2026-10-29 00:00:00 UTC
inline constexpr std::uint64_t kSeed = 41447;
inline constexpr std::int64_t kPersonalIdBase = 10000000;

model::Account sample_work_account();
model::Account sample_personal_account();

// The account's own address: its email, named by its display name unless that is empty.
model::Addr own_address(const model::Account& account);
// The work account's owner, organizer and attendee of every account's sample events.
model::Addr demo_user();

// The count of one folder at a scale: rounded half away from zero, clamped to 0..2^32-1.
std::uint32_t scaled_count(std::uint32_t base_count, double scale);

// Three draws: first name, family name, domain.
model::Addr random_sender(MockRng& rng);

// Sets unread and total of every folder from the account's messages.
void recount_folders(MockAccount& account);

std::vector<model::Contact> sample_contacts(MockRng& rng, std::uint64_t count, std::int64_t id_base,
                                            std::int64_t account_id, std::int64_t folder_id);
std::vector<model::Event> sample_events(MockRng& rng, std::int64_t account_id, std::int64_t folder_id,
                                        std::int64_t id_base);
// The contact count for a data scale: max(min(scale, 1) x 600, 20), cut to an integer.
std::uint64_t contact_count(double scale);

MockAccount generate_account(MockRng& rng, model::Account account, double scale, std::int64_t id_base);

inline constexpr std::string_view kProductId = "-//Orvix//Morvane//EN";
// An iCalendar or vCard text value: "\\", ";", "," and line feed escaped, other control
// characters dropped, so that a value cannot start a property of its own.
std::string ics_text(std::string_view value);
// The one-event iCalendar text of the demo backend (CR LF line ends).
std::string event_ics(const model::Event& event);

// A canonical JSON text of an account's generated data (maps in message order), used to pin
// the generator's output.
std::string canonical_json(const MockAccount& account);

}  // namespace morvane::demo
