/*
 * Prepares the HTML of a draft for sending and finds out which inline attachments it uses. While a
 * draft is edited, its images are addressed by blob addresses built from the account, draft and
 * attachment ids; for sending, these are exchanged for cid: references to the attachments' content
 * ids. Quoted blocks can be cut out before that exchange. The lookups work on plain text without
 * parsing the HTML, so they rely on quotes and on the characters next to a match to tell where an
 * address or id ends.
 */
#include "morvane/model/outgoing_html.hpp"

#include "morvane/model/blob_url.hpp"

namespace morvane::model {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// First position at or after `from` where `needle` (lower case) matches, ASCII letters
// compared without case.
std::size_t find_ci(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Copies what lies outside the marked quote blocks, finding the end of each by counting div tags.
// For `a<div data-morvane-quote>x<div>y</div></div>b` the depth goes 1, 2, 1, 0, and the result is
// `ab`.
std::string cut_quotes(std::string_view html) {
  static constexpr std::string_view kMarker = "<div data-morvane-quote";
  // The marker has to be lower case for find_ci and has to begin with `<div` for the depth count,
  // so a change of the shared constant must stop the build here.
  static_assert(kMarker == kQuoteMarker);
  std::string out;
  out.reserve(html.size());
  std::size_t p = 0;
  for (;;) {
    std::size_t m = find_ci(html, kMarker, p);
    if (m == std::string_view::npos) {
      out.append(html.substr(p));
      return out;
    }
    out.append(html.substr(p, m - p));
    int depth = 0;
    // The scan starts on the marker itself, so the first pass counts the block's own opening tag
    // and raises the depth to 1 before the loop condition is first tested.
    std::size_t c = m;
    do {
      std::size_t open = find_ci(html, "<div", c);
      std::size_t close = find_ci(html, "</div", c);
      if (close == std::string_view::npos) return out;  // the block runs to the end
      if (open != std::string_view::npos && open < close) {
        ++depth;
        c = open + 4;
        continue;
      }
      --depth;
      std::size_t gt = html.find('>', close);
      // A closing tag without its '>' uses up the rest of the text. Position html.size() is still
      // valid for substr, which then yields nothing.
      c = gt == std::string_view::npos ? html.size() : gt + 1;
    } while (depth > 0);
    p = c;
  }
}

// Builds the result in one pass, so inserted text is not searched again, and leaves `s` untouched
// when nothing matches. `from` must not be empty, or `pos` would never advance; the caller passes
// addresses with quotes around them.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  bool any = false;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    if (!any) out.reserve(s.size());
    any = true;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (!any) return;
  out.append(s, pos);
  s = std::move(out);
}

// The negated draft id in decimal, without overflow for the smallest id.
std::string negated(std::int64_t id) {
  if (id == 0) return "0";
  // Works on the digits because the smallest id has no positive counterpart in 64 bits:
  // -9223372036854775808 becomes "9223372036854775808" just by dropping the sign.
  if (id < 0) return std::to_string(id).substr(1);
  return "-" + std::to_string(id);
}

// The draft id goes in with its sign turned: account 1, draft 42 and attachment 7 give the prefix
// followed by "1/-42/7".
std::string draft_blob_address(std::string_view prefix, std::int64_t account_id,
                               std::int64_t draft_id, std::int64_t attachment_id) {
  std::string out(prefix);
  out += std::to_string(account_id);
  out += '/';
  out += negated(draft_id);
  out += '/';
  out += std::to_string(attachment_id);
  return out;
}

constexpr std::string_view kPrefixes[] = {kBlobPrefix, kWebBlobPrefix};
// Addresses are matched together with their quotes, so the one ending in "/7" does not also match
// inside one ending in "/71".
constexpr char kQuotes[] = {'"', '\''};

// A character that may continue a content id (RFC 5322 atext, '.', '@'), except the two
// quotes, which end an attribute value.
bool continues_content_id(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&*+-/=?^_`{|}~.@").find(c) != std::string_view::npos;
}

// Accepts a hit only where the id really ends. With the token "cid:a", the text "cid:ab" is passed
// over because 'b' could continue the id, and the search resumes one character later. This
// comparison is case-sensitive.
bool contains_token(std::string_view hay, std::string_view token) {
  for (std::size_t pos = hay.find(token); pos != std::string_view::npos;
       pos = hay.find(token, pos + 1)) {
    std::size_t end = pos + token.size();
    if (end == hay.size() || !continues_content_id(hay[end])) return true;
  }
  return false;
}

}  // namespace

// Takes the id with or without its angle brackets: "<img1@x>" and "img1@x" both give "cid:img1@x".
std::string content_reference(std::string_view content_id) {
  while (!content_id.empty() && (content_id.front() == '<' || content_id.front() == '>'))
    content_id.remove_prefix(1);
  while (!content_id.empty() && (content_id.back() == '<' || content_id.back() == '>'))
    content_id.remove_suffix(1);
  return "cid:" + std::string(content_id);
}

bool refers_to_content_id(std::string_view html, std::string_view content_id) {
  std::string ref = content_reference(content_id);
  // Four characters are just "cid:", meaning that nothing was left of the id, and a bare scheme
  // must not count as a reference.
  if (ref.size() <= 4) return false;
  // find_ci lowers only the text it searches, so the reference must be lower case already.
  for (char& c : ref) c = lower(c);
  for (std::size_t pos = find_ci(html, ref, 0); pos != std::string_view::npos; pos = find_ci(html, ref, pos + 1)) {
    const std::size_t end = pos + ref.size();
    if (end == html.size() || !continues_content_id(html[end])) return true;
  }
  return false;
}

std::string outgoing_html(std::string_view html, std::int64_t account_id, std::int64_t draft_id,
                          std::span<const DraftAttachment> attachments, bool cut_quote) {
  // Cutting comes first, so the replacements below run only over text that stays in the message.
  std::string out = cut_quote ? cut_quotes(html) : std::string(html);
  for (const auto& a : attachments) {
    // Without a content id there is nothing to refer to, so such an attachment's address stays in
    // the text as it is.
    if (!a.inline_ || !a.content_id) continue;
    std::string ref = content_reference(*a.content_id);
    for (auto prefix : kPrefixes) {
      std::string addr = draft_blob_address(prefix, account_id, draft_id, a.id);
      for (char q : kQuotes) replace_all(out, q + addr + q, q + ref + q);
    }
  }
  return out;
}

// The ids come back in the order of `attachments`, not in the order of their use in the text, and
// one used several times is listed once. Attachments not marked inline are left out even if the
// text names them.
std::vector<std::int64_t> referenced_inline_attachments(std::string_view html,
                                                        std::int64_t account_id,
                                                        std::int64_t draft_id,
                                                        std::span<const DraftAttachment> attachments) {
  std::vector<std::int64_t> ids;
  for (const auto& a : attachments) {
    if (!a.inline_) continue;
    bool found = false;
    for (auto prefix : kPrefixes) {
      std::string addr = draft_blob_address(prefix, account_id, draft_id, a.id);
      for (char q : kQuotes)
        if (!found && html.find(q + addr + q) != std::string_view::npos) found = true;
    }
    // The text may already hold the cid: form in place of a blob address, so that is tried when no
    // address was found.
    if (!found && a.content_id) found = contains_token(html, content_reference(*a.content_id));
    if (found) ids.push_back(a.id);
  }
  return ids;
}

}  // namespace morvane::model
