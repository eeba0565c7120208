// The local search query language: words and quoted phrases, OR, a leading "-" for exclusion and
// field prefixes (from:, to:, cc:, subject:, body:, has:, is:, date:, after:, before:), turned into
// an FTS5 MATCH expression over messages_fts plus the filters the search adds as SQL conditions.
//
// Every term reaches FTS5 as one quoted string, so no text a user types can change the structure
// of the expression or make it invalid. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/model/mail.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::store {

struct MatchQuery {
  std::optional<std::int64_t> date_from;  // inclusive, ms since the epoch
  std::optional<std::int64_t> date_to;    // exclusive
  // None when the text yields no positive term.
  std::optional<std::string> match_expr;
  // Set only when there is no positive term but there are exclusions: messages matching it are
  // left out (so "-bar" lists every message without "bar" instead of every message).
  std::optional<std::string> exclude_expr;
  std::optional<bool> has_attachments;
  std::optional<bool> unread;   // true: only unread; false: only read
  std::optional<bool> flagged;
  friend bool operator==(const MatchQuery&, const MatchQuery&) = default;
};

MatchQuery fts_match_query(const model::SearchQuery& query);

// What a server's free-text search is given of the text: its words and phrases (and the values
// of field terms such as subject:), without the filters, the exclusions and OR, which a server's
// free text cannot say; empty when nothing is left. The hits are held to the filters instead.
std::string server_free_text(std::string_view text);
// Whether a message passes the filters of the query: sender (the query's `from`, a case-blind
// part of the address or name), dates, attachments, read and flag state. The text's terms are not
// looked at.
bool passes_filters(const MatchQuery& match, const model::SearchQuery& query, const model::MessageSummary& m);

// The text as one FTS5 string (double quotes doubled, the whole quoted); none when it holds no
// Unicode alphabetic or numeric character. NUL characters are dropped.
std::optional<std::string> fts_quote_term(std::string_view text);
// fts_quote_term followed by the prefix marker "*" when the text has at least two characters.
std::optional<std::string> fts_prefix_term(std::string_view text);

}  // namespace morvane::store
