// Mail requests from the front-end (list pages, flag, move, delete and junk changes, remote
// content choices), the search query and its result batches, and recipient suggestions.
// Requests are only read, results only written. Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/json.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::model {

// The values serve as positions in the matching name table below, so a new sort field needs its
// name added at the same position. Nothing in these declarations checks that the two lengths
// agree.
enum class SortField : std::uint8_t { Date, From, Subject, Size, Flag, Importance };
enum class SortDir : std::uint8_t { Asc, Desc };
enum class UnifiedView : std::uint8_t { AllInboxes, Flagged, Unread };
enum class SearchSource : std::uint8_t { Local, Server };
enum class SuggestionSource : std::uint8_t { Recent, Contact };

// Names stand in enumerator order: SortField::Flag has the value 4 and "flag" is the entry at
// index 4. Swapping two entries still compiles but makes requests sort by the wrong column.
template <>
struct Describe<SortField> {
  static constexpr std::string_view names[] = {"date", "from", "subject",
                                               "size", "flag", "importance"};
};
template <>
struct Describe<SortDir> {
  static constexpr std::string_view names[] = {"asc", "desc"};
};
// These strings are part of the exchange with the front-end, so renaming one breaks callers that
// still send the old name, even though the enumerator is unchanged.
template <>
struct Describe<UnifiedView> {
  static constexpr std::string_view names[] = {"all_inboxes", "flagged", "unread"};
};
template <>
struct Describe<SearchSource> {
  static constexpr std::string_view names[] = {"local", "server"};
};
template <>
struct Describe<SuggestionSource> {
  static constexpr std::string_view names[] = {"recent", "contact"};
};

// A Sort built in code orders by date, largest value first, which puts the newest messages at the
// top. These are member initializers only; the Describe entry for Sort marks no defaults of its
// own.
struct Sort {
  SortField field = SortField::Date;
  SortDir dir = SortDir::Desc;
  friend bool operator==(const Sort&, const Sort&) = default;
};

struct MessagesPageReq {
  std::int64_t account_id = 0;
  std::int64_t folder_id = 0;
  Sort sort;
  // Both offset and limit are 32-bit unsigned, so their sum can wrap: 4294967295 + 1 gives 0.
  // Widen to 64 bits before computing the end of a page.
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const MessagesPageReq&, const MessagesPageReq&) = default;
};

// Carries no account or folder, because the view takes their place. The resulting rows can still
// be told apart, since MessageSummary holds its own account_id and folder_id.
struct UnifiedPageReq {
  UnifiedView view = UnifiedView::AllInboxes;
  Sort sort;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  friend bool operator==(const UnifiedPageReq&, const UnifiedPageReq&) = default;
};

// Absent flags are left unchanged.
struct SetFlagsReq {
  std::int64_t account_id = 0;
  std::vector<std::int64_t> ids;
  // Three states: absent, false and true. With read = false and flagged absent, the messages
  // become unread and keep their flag. Testing the optional itself asks whether a change was
  // requested, not which value was requested.
  std::optional<bool> read;
  std::optional<bool> flagged;
  // Compares ids element by element, so requests listing {1, 2} and {2, 1} are unequal although
  // they name the same messages.
  friend bool operator==(const SetFlagsReq&, const SetFlagsReq&) = default;
};

// One account_id covers all the ids and the target folder, so a selection made in a unified view
// that spans accounts has to be split into one request per account.
struct MoveReq {
  std::int64_t account_id = 0;
  std::vector<std::int64_t> ids;
  std::int64_t target_folder_id = 0;
  friend bool operator==(const MoveReq&, const MoveReq&) = default;
};

struct DeleteReq {
  std::int64_t account_id = 0;
  std::vector<std::int64_t> ids;
  bool permanent = false;
  friend bool operator==(const DeleteReq&, const DeleteReq&) = default;
};

struct JunkReq {
  std::int64_t account_id = 0;
  std::vector<std::int64_t> ids;
  // Gives the direction of the change, so one request type serves both marking as junk and taking
  // the mark back.
  bool junk = false;
  friend bool operator==(const JunkReq&, const JunkReq&) = default;
};

struct RemoteContentAllow {
  std::string sender;  // an address, or "@" and a domain for every sender of it
  bool allow = false;
  friend bool operator==(const RemoteContentAllow&, const RemoteContentAllow&) = default;
};

struct SearchQuery {
  // Comes back in SearchBatch::request_id, which lets the receiver match batches to the search
  // that asked for them and drop those of an earlier one.
  std::uint64_t request_id = 0;
  std::string text;
  std::optional<std::int64_t> account_id;  // absent: every open account
  std::optional<std::int64_t> folder_id;   // counts only together with account_id
  std::optional<std::string> from;
  // Absent means no bound on that side. Zero is a real value here, so check for presence rather
  // than comparing with 0.
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<bool> has_attachments;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  bool server = false;
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// One batch of results of a running search (the members of the search_batch event).
struct SearchBatch {
  std::uint64_t request_id = 0;
  SearchSource source = SearchSource::Local;
  std::vector<MessageSummary> items;
  // An absent total is not a count of zero; it only means that this batch does not close an
  // account's search.
  std::optional<std::uint32_t> total;  // on the batch that closes one account's search
  // Needed because a query without an account covers several, whose batches all share one
  // request_id.
  std::int64_t account_id = 0;
  bool done = false;
  friend bool operator==(const SearchBatch&, const SearchBatch&) = default;
};

struct RecipientsSuggestReq {
  std::string query;
  std::optional<std::int64_t> account_id;
  std::uint32_t limit = 0;
  friend bool operator==(const RecipientsSuggestReq&, const RecipientsSuggestReq&) = default;
};

struct RecipientSuggestion {
  Addr addr;
  SuggestionSource source = SuggestionSource::Recent;
  // Always holds a value, unlike the optional account in the request, so a suggestion names an
  // account even when the query did not.
  std::int64_t account_id = 0;
  friend bool operator==(const RecipientSuggestion&, const RecipientSuggestion&) = default;
};

template <>
struct Describe<Sort> {
  static constexpr std::string_view name = "Sort";
  static constexpr auto fields = std::tuple{field("field", &Sort::field), field("dir", &Sort::dir)};
};

template <>
struct Describe<MessagesPageReq> {
  static constexpr std::string_view name = "MessagesPageReq";
  // The keys are what the front-end sends, and the order matters as well, because requests can
  // also arrive in an array form that goes by position. Add new fields at the end.
  static constexpr auto fields = std::tuple{
      field("account_id", &MessagesPageReq::account_id),
      field("folder_id", &MessagesPageReq::folder_id),
      field("sort", &MessagesPageReq::sort),
      field("offset", &MessagesPageReq::offset),
      field("limit", &MessagesPageReq::limit),
  };
};

template <>
struct Describe<UnifiedPageReq> {
  static constexpr std::string_view name = "UnifiedPageReq";
  static constexpr auto fields = std::tuple{
      field("view", &UnifiedPageReq::view),
      field("sort", &UnifiedPageReq::sort),
      field("offset", &UnifiedPageReq::offset),
      field("limit", &UnifiedPageReq::limit),
  };
};

template <>
struct Describe<SetFlagsReq> {
  static constexpr std::string_view name = "SetFlagsReq";
  static constexpr auto fields = std::tuple{
      field("account_id", &SetFlagsReq::account_id),
      field("ids", &SetFlagsReq::ids),
      field("read", &SetFlagsReq::read),
      field("flagged", &SetFlagsReq::flagged),
  };
};

template <>
struct Describe<MoveReq> {
  static constexpr std::string_view name = "MoveReq";
  static constexpr auto fields = std::tuple{
      field("account_id", &MoveReq::account_id),
      field("ids", &MoveReq::ids),
      field("target_folder_id", &MoveReq::target_folder_id),
  };
};

template <>
struct Describe<DeleteReq> {
  static constexpr std::string_view name = "DeleteReq";
  // Only permanent has a default: a request that leaves it out reads as false, so permanent
  // deletion has to be asked for explicitly.
  static constexpr auto fields = std::tuple{
      field("account_id", &DeleteReq::account_id),
      field("ids", &DeleteReq::ids),
      field("permanent", &DeleteReq::permanent, defaults_to(false)),
  };
};

template <>
struct Describe<JunkReq> {
  static constexpr std::string_view name = "JunkReq";
  // Unlike permanent in DeleteReq, junk has no default here, since neither direction is the
  // obvious one to assume.
  static constexpr auto fields = std::tuple{
      field("account_id", &JunkReq::account_id),
      field("ids", &JunkReq::ids),
      field("junk", &JunkReq::junk),
  };
};

template <>
struct Describe<RemoteContentAllow> {
  static constexpr std::string_view name = "RemoteContentAllow";
  static constexpr auto fields = std::tuple{field("sender", &RemoteContentAllow::sender),
                                            field("allow", &RemoteContentAllow::allow)};
};

template <>
struct Describe<SearchQuery> {
  static constexpr std::string_view name = "SearchQuery";
  // The default on server, the last field, lets a request omit it and get false. A field added
  // after it needs a default too, or shorter arrays stop being accepted.
  static constexpr auto fields = std::tuple{
      field("request_id", &SearchQuery::request_id),
      field("text", &SearchQuery::text),
      field("account_id", &SearchQuery::account_id),
      field("folder_id", &SearchQuery::folder_id),
      field("from", &SearchQuery::from),
      field("date_from", &SearchQuery::date_from),
      field("date_to", &SearchQuery::date_to),
      field("has_attachments", &SearchQuery::has_attachments),
      field("offset", &SearchQuery::offset),
      field("limit", &SearchQuery::limit),
      field("server", &SearchQuery::server, defaults_to(false)),
  };
};

template <>
struct Describe<SearchBatch> {
  static constexpr std::string_view name = "SearchBatch";
  // A member missing from this tuple never reaches the front-end, so a new member of SearchBatch
  // has to be listed here as well.
  static constexpr auto fields = std::tuple{
      field("request_id", &SearchBatch::request_id),
      field("source", &SearchBatch::source),
      field("items", &SearchBatch::items),
      field("total", &SearchBatch::total),
      field("account_id", &SearchBatch::account_id),
      field("done", &SearchBatch::done),
  };
};

template <>
struct Describe<RecipientsSuggestReq> {
  static constexpr std::string_view name = "RecipientsSuggestReq";
  static constexpr auto fields = std::tuple{
      field("query", &RecipientsSuggestReq::query),
      field("account_id", &RecipientsSuggestReq::account_id),
      field("limit", &RecipientsSuggestReq::limit),
  };
};

template <>
struct Describe<RecipientSuggestion> {
  static constexpr std::string_view name = "RecipientSuggestion";
  // The addr entry is itself a record, written through its own description, so its keys nest under
  // "addr" rather than sitting beside "source".
  static constexpr auto fields = std::tuple{
      field("addr", &RecipientSuggestion::addr),
      field("source", &RecipientSuggestion::source),
      field("account_id", &RecipientSuggestion::account_id),
  };
};

}  // namespace morvane::model
