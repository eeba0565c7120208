/*
 * Turns a typed search query into an SQLite FTS5 match expression plus plain filter values.
 * fts_match_query splits the text into tokens, reads known name:value tokens as filters or column
 * clauses, and joins the terms with AND, OR and NOT. passes_filters then tests a message summary
 * against the filter values, but not against the match text. server_free_text walks the same kind
 * of tokens and keeps just the words to look for. No state is kept between calls; trimming,
 * lower-casing and date parsing come from the sort key helpers.
 */
#include "morvane/store/search_query.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

#include "morvane/store/sortkey.hpp"

namespace morvane::store {

namespace {

// parse_ymd gives the start of a day, so adding this gives the first instant after that day, which
// suits the exclusive upper bound in passes_filters.
constexpr std::int64_t kDayMs = 86'400'000;

// Decodes the code point at i and advances i; an invalid sequence gives a negative value.
UChar32 next_cp(std::string_view s, std::size_t& i) {
  std::int32_t pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves pos by at least one byte even on ill-formed input, so loops built on next_cp
  // end. It needs i to be below s.size().
  U8_NEXT(s.data(), pos, static_cast<std::int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Decides whether a character gives a term something to search for. Beyond decimal digits it
// accepts letter numbers and other numbers, such as a Roman numeral sign or a one-half sign.
bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Counts code points, not bytes, so a two-byte letter counts once. An ill-formed sequence also
// counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    next_cp(s, i);
    ++n;
  }
  return n;
}

// Removes whole runs of quotes at both ends, so a token made of quotes alone becomes empty. Quotes
// in the middle stay.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// White space separates tokens except inside double quotes; the quotes stay in the token.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  bool quoted = false;
  std::size_t start = 0;
  bool in_token = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_cp(text, i);
    // A quote toggles the state anywhere in a token, so subject:"big plan" stays one token. An
    // unclosed quote makes the rest of the text part of the token.
    if (c == '"') quoted = !quoted;
    if (!quoted && is_white(c)) {
      if (in_token) tokens.push_back(text.substr(start, at - start));
      in_token = false;
      continue;
    }
    if (!in_token) {
      // A token starts at a non-white character, so it is never empty; callers rely on this when
      // they call front().
      start = at;
      in_token = true;
    }
  }
  if (in_token) tokens.push_back(text.substr(start));
  return tokens;
}

// "N : V" with V the quoted value; a prefix search unless the value was quoted.
std::optional<std::string> field_clause(std::string_view column, std::string_view value) {
  auto term = fts_quote_term(strip_quotes(value));
  if (!term) return std::nullopt;
  std::string clause = std::string(column) + " : " + *term;
  // subject:plan gives subject : "plan"* while subject:"big plan" gives subject : "big plan"
  // without the star. Unlike fts_prefix_term, this sets no minimum length for a prefix search.
  if (value.empty() || value.front() != '"') clause += '*';
  return clause;
}

// A token that opens with a quote is matched as an exact phrase; others go through the prefix rule
// of fts_prefix_term.
std::optional<std::string> plain_clause(std::string_view token) {
  if (!token.empty() && token.front() == '"') return fts_quote_term(strip_quotes(token));
  return fts_prefix_term(token);
}

// Expects a name already in lower case. Both to and cc map to the one recipients column, so they
// search the same text.
std::optional<std::string_view> field_column(std::string_view name) {
  if (name == "from") return "sender";
  if (name == "to" || name == "cc") return "recipients";
  if (name == "subject") return "subject";
  if (name == "body") return "body";
  return std::nullopt;
}

}  // namespace

// Wraps the text in quotes so that FTS5 reads operators and punctuation in it as plain text. Gives
// nullopt when there is no letter or number, as for "--", so callers can drop the term instead of
// searching for nothing.
std::optional<std::string> fts_quote_term(std::string_view text) {
  bool any = false;
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_cp(text, i);
    if (is_alnum(c)) any = true;
    if (c == 0) continue;
    // FTS5 escapes a quote by doubling it: a"b becomes "a""b".
    if (c == '"') out += '"';
    out.append(text.substr(at, i - at));
  }
  if (!any) return std::nullopt;
  out += '"';
  return out;
}

std::optional<std::string> fts_prefix_term(std::string_view text) {
  auto term = fts_quote_term(text);
  // One character would match far too many words as a prefix, so "a" stays exact while "ab"
  // becomes "ab"*. The count is taken on the raw text, punctuation included.
  if (term && char_count(text) >= 2) *term += '*';
  return term;
}

MatchQuery fts_match_query(const model::SearchQuery& query) {
  MatchQuery out;
  out.date_from = query.date_from;
  out.date_to = query.date_to;
  out.has_attachments = query.has_attachments;

  std::vector<std::string> positive;
  std::vector<std::string> negative;

  if (query.from) {
    const auto from = trim_unicode(*query.from);
    if (!from.empty()) {
      // The sender filter narrows the index search as a phrase whose last word may be a prefix.
      // passes_filters checks the same field again as a substring.
      if (auto q = fts_quote_term(from)) positive.push_back("sender : " + *q + "*");
    }
  }

  bool pending_or = false;
  for (std::string_view token : split_tokens(query.text)) {
    if (token == "OR") {
      // An OR with no positive clause before it has nothing to join and is ignored.
      if (!positive.empty()) pending_or = true;
      continue;
    }
    bool negated = false;
    // A lone "-" is left as an ordinary token, so the token is still not empty once the sign is
    // removed.
    if (token.size() > 1 && token.front() == '-') {
      negated = true;
      token.remove_prefix(1);
    }

    std::optional<std::string> clause;
    bool handled = false;  // the token was a known field (filter or field clause)
    const auto colon = token.find(':');
    if (token.front() != '"' && colon != std::string_view::npos) {
      const std::string name = unicode_lower(token.substr(0, colon));
      const std::string_view value = token.substr(colon + 1);
      const std::string lower_value = unicode_lower(value);
      if (auto column = field_column(name)) {
        handled = true;
        clause = field_clause(*column, value);
      } else if (name == "has") {
        // Other has: values stay unhandled, so the whole token, has: included, is searched as
        // plain text. An unknown is: value is instead swallowed without effect.
        if (lower_value.starts_with("attach")) {
          handled = true;
          out.has_attachments = !negated;
        }
      } else if (name == "is") {
        handled = true;
        if (lower_value == "read") {
          out.unread = negated;
        } else if (lower_value == "unread") {
          out.unread = !negated;
        } else if (lower_value == "flagged" || lower_value == "starred") {
          out.flagged = !negated;
        }
      } else if (name == "date") {
        handled = true;
        const auto dots = value.find("..");
        if (dots == std::string_view::npos) {
          // A single date covers one day: from its start up to, but not including, the start of
          // the next. A date that does not parse leaves the earlier bounds as they were.
          if (auto d = parse_ymd(value)) {
            out.date_from = *d;
            out.date_to = *d + kDayMs;
          }
        } else {
          // Either side of the range may be missing: date:2024-03-01.. sets just the lower bound.
          // The end day is included, since a day is added to it.
          if (auto d = parse_ymd(value.substr(0, dots))) out.date_from = *d;
          if (auto d = parse_ymd(value.substr(dots + 2))) out.date_to = *d + kDayMs;
        }
      } else if (name == "after") {
        handled = true;
        // The named day itself is excluded, so the range starts one day later; before: excludes
        // its day through the exclusive upper bound.
        if (auto d = parse_ymd(value)) out.date_from = *d + kDayMs;
      } else if (name == "before") {
        handled = true;
        if (auto d = parse_ymd(value)) out.date_to = *d;
      }
    }
    if (!handled) clause = plain_clause(token);
    if (!clause) continue;

    if (negated) {
      negative.push_back(std::move(*clause));
    } else if (pending_or) {
      // OR binds to the clause just before it, so aa OR bb cc becomes ("aa"* OR "bb"*) AND "cc"*.
      // The parentheses are needed because AND binds tighter than OR in FTS5.
      positive.back() = "(" + positive.back() + " OR " + *clause + ")";
      pending_or = false;
    } else {
      positive.push_back(std::move(*clause));
    }
  }

  if (!positive.empty()) {
    std::string expr;
    for (std::size_t i = 0; i < positive.size(); ++i) {
      if (i > 0) expr += " AND ";
      expr += positive[i];
    }
    // NOT takes two operands in FTS5, so exclusions wrap the expression one at a time: aa -bb -cc
    // gives (("aa"*) NOT "bb"*) NOT "cc"*.
    for (const auto& n : negative) expr = "(" + expr + ") NOT " + n;
    out.match_expr = std::move(expr);
  } else if (!negative.empty()) {
    std::string expr;
    for (std::size_t i = 0; i < negative.size(); ++i) {
      if (i > 0) expr += " OR ";
      expr += negative[i];
    }
    // With no positive term NOT would lack a left side, so the excluded terms are joined with OR
    // and handed over separately for the caller to subtract.
    out.exclude_expr = std::move(expr);
  }
  return out;
}

// Reduces field tokens to their values and drops OR, negated terms and filters. For example,
// from:sales -draft "big plan" is:unread gives sales "big plan", with the quotes kept.
std::string server_free_text(std::string_view text) {
  std::string out;
  for (std::string_view token : split_tokens(text)) {
    if (token == "OR" || (token.size() > 1 && token.front() == '-')) continue;
    const auto colon = token.find(':');
    if (token.front() != '"' && colon != std::string_view::npos) {
      const std::string name = unicode_lower(token.substr(0, colon));
      const std::string_view value = token.substr(colon + 1);
      if (field_column(name)) {
        token = value;
      } else if (name == "is" || name == "date" || name == "after" || name == "before" ||
                 (name == "has" && unicode_lower(value).starts_with("attach"))) {
        continue;
      }
    }
    // Catches tokens such as subject: or "" that leave no text, which would otherwise add stray
    // spaces.
    if (strip_quotes(token).empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(token);
  }
  return out;
}

bool passes_filters(const MatchQuery& match, const model::SearchQuery& query, const model::MessageSummary& m) {
  if (match.date_from && m.date < *match.date_from) return false;
  if (match.date_to && m.date >= *match.date_to) return false;
  if (match.has_attachments && m.has_attachments != *match.has_attachments) return false;
  // The two flags have opposite meanings, so equal values are the mismatch here.
  if (match.unread && m.read == *match.unread) return false;
  if (match.flagged && m.flagged != *match.flagged) return false;
  if (query.from) {
    const std::string from = unicode_lower(trim_unicode(*query.from));
    // The sender passes if either the address or the display name contains the text, regardless of
    // case; a missing name counts as empty.
    if (!from.empty() && unicode_lower(m.from.email).find(from) == std::string::npos &&
        unicode_lower(m.from.name.value_or("")).find(from) == std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace morvane::store
