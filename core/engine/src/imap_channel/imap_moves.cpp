/*
 * Turns lists of UIDs into IMAP commands of bounded length and carries moves, deletions and flag
 * changes through them, set by set. The sets run in order and the first failure ends the
 * operation, so earlier sets may already have taken effect on the server when an error comes back.
 * A move gathers the server's answers from its sets and reads the COPYUID codes in them at the
 * end, to pair old UIDs with new ones.
 */
#include "imap_channel/imap_moves.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "morvane/imap/errors.hpp"
#include "morvane/imap/formats.hpp"

#include "imap_channel/imap_values.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::Result;

namespace {

// Accepts 1 to 4294967295 written in digits only, so "*" and signs are refused. Letting in at most
// 10 digits keeps the 64-bit sum far from overflow, and the range test then rejects values such as
// 4294967296.
std::optional<std::uint32_t> parse_uid(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The lines of one command whose completion text is kept too (COPYUID may be in either).
asio::awaitable<Result<std::vector<std::string>>> command_keeping_completion(imap::ImapClient& client,
                                                                             imap::CommandText cmd) {
  if (cmd.error()) co_return model::fail(*cmd.error());
  auto tag = co_await client.send(std::move(cmd));
  if (!tag) co_return model::fail(std::move(tag.error()));
  std::vector<std::string> kept;
  // The loop ends only at the tagged completion or an error; stopping earlier would leave unread
  // lines for the next command to find.
  while (true) {
    auto item = co_await client.read_response(*tag);
    if (!item) co_return model::fail(std::move(item.error()));
    if (auto* done = std::get_if<imap::Completion>(&*item)) {
      if (!done->ok) co_return model::fail(imap::imap_error(done->text));
      kept.push_back(done->text);
      co_return kept;
    }
    kept.push_back(std::get<imap::ResponseLine>(*item).line);
  }
}

bool has_uidplus(const imap::ImapClient& client) { return imap::has_capability(client.capabilities(), "UIDPLUS"); }

asio::awaitable<Result<void>> uid_expunge(imap::ImapClient& client, const std::string& set) {
  auto r = co_await client.command(fmt::format("UID EXPUNGE {}", set));
  if (!r) co_return model::fail(std::move(r.error()));
  co_return Result<void>{};
}

}  // namespace

std::vector<std::string> uid_set_texts(std::span<const std::uint32_t> uids, std::size_t max_text) {
  std::vector<std::string> out;
  std::string cur;
  for (auto uid : uids) {
    const std::string t = std::to_string(uid);
    // The 1 counts the comma. With max_text 7, the UIDs 10, 200 and 3000 give "10,200" and then
    // "3000", because 6 + 1 + 4 exceeds 7. The test for an empty cur lets a UID longer than
    // max_text still go out alone.
    if (!cur.empty() && cur.size() + 1 + t.size() > max_text) out.push_back(std::exchange(cur, {}));
    if (!cur.empty()) cur += ',';
    cur += t;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> split_uid_set_text(std::string_view set, std::size_t max_text) {
  std::vector<std::string> out;
  std::string cur;
  while (!set.empty()) {
    const auto comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    // Empty items, from a doubled comma for instance, are dropped and never reach a command. An
    // item such as "5:9" stays whole, since only commas cut.
    if (item.empty()) continue;
    if (!cur.empty() && cur.size() + 1 + item.size() > max_text) out.push_back(std::exchange(cur, {}));
    if (!cur.empty()) cur += ',';
    cur += item;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::uint32_t> ordered_uids(std::string_view set, std::size_t limit) {
  std::vector<std::uint32_t> out;
  while (!set.empty() && out.size() < limit) {
    const auto comma = set.find(',');
    const std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    const auto colon = item.find(':');
    auto first = parse_uid(item.substr(0, colon));
    // A single UID counts as a range of one, so "304,319:320" gives 304, 319 and 320.
    auto last = colon == std::string_view::npos ? first : parse_uid(item.substr(colon + 1));
    if (!first || !last) continue;
    if (*last < *first) std::swap(first, last);
    // The counter is 64 bits wide so that a range ending at 4294967295 stops there; a 32-bit one
    // would wrap to 0 and go on adding UIDs up to the limit.
    for (std::uint64_t u = *first; u <= *last && out.size() < limit; ++u) out.push_back(static_cast<std::uint32_t>(u));
  }
  return out;
}

std::vector<UidPair> copyuid_pairs(std::span<const std::string> lines) {
  constexpr std::string_view code = "[COPYUID ";
  constexpr std::size_t kLimit = 1'000'000;  // a hostile range cannot blow up memory
  std::vector<UidPair> out;
  for (const auto& line : lines) {
    for (std::size_t at = line.find(code); at != std::string::npos; at = line.find(code, at + 1)) {
      std::string_view rest = std::string_view(line).substr(at + code.size());
      rest = rest.substr(0, rest.find(']'));
      const auto tokens = collect_whitespace_tokens(rest);
      if (tokens.size() != 3) continue;
      const auto src = ordered_uids(tokens[1], kLimit);
      // The source count caps the destination list, and only positions present in both are paired:
      // "[COPYUID 9 4:6 20:21]" gives (4, 20) and (5, 21), and 6 gets no pair.
      const auto dst = ordered_uids(tokens[2], src.size());
      for (std::size_t i = 0; i < std::min(src.size(), dst.size()); ++i) out.emplace_back(src[i], dst[i]);
    }
  }
  return out;
}

model::AppError no_uid_expunge() {
  return model::AppError::make(model::ErrorKind::Server, "imap: the server cannot expunge single messages");
}

asio::awaitable<Result<std::vector<UidPair>>> move_uids(imap::ImapClient& client, std::vector<std::uint32_t> uids,
                                                        std::string destination) {
  const bool move = imap::has_capability(client.capabilities(), "MOVE");
  // Without MOVE the fallback must expunge exactly these UIDs; a plain EXPUNGE would also
  // remove messages marked \Deleted elsewhere. Refused before anything changes.
  if (!move && !has_uidplus(client)) co_return model::fail(no_uid_expunge());
  std::vector<std::string> kept;
  for (const auto& set : uid_set_texts(uids)) {
    imap::CommandText cmd(fmt::format("UID {} {}", move ? "MOVE" : "COPY", set));
    cmd.add_string(imap::encode_mailbox_name(destination));
    auto lines = co_await command_keeping_completion(client, std::move(cmd));
    if (!lines) co_return model::fail(std::move(lines.error()));
    // The order matters: the copy has completed before the originals are marked and expunged, so a
    // refused COPY leaves them untouched. A failure after the copy can leave messages in both
    // mailboxes.
    if (!move) {
      std::vector<std::string> deleted{"\\Deleted"};  // named: no braced temporaries in co_await
      auto stored = co_await client.uid_store(set, std::move(deleted), true);
      if (!stored) co_return model::fail(std::move(stored.error()));
      auto expunged = co_await client.command(fmt::format("UID EXPUNGE {}", set));
      if (!expunged) co_return model::fail(std::move(expunged.error()));
      for (auto& l : *expunged) lines->push_back(std::move(l.line));
    }
    kept.insert(kept.end(), std::make_move_iterator(lines->begin()), std::make_move_iterator(lines->end()));
  }
  // A server that sends no COPYUID code leaves the result empty although the move succeeded, so
  // callers must not read an empty list as a failure.
  co_return copyuid_pairs(kept);
}

asio::awaitable<Result<std::vector<std::uint32_t>>> uids_still_present(imap::ImapClient& client,
                                                                      std::vector<std::uint32_t> uids) {
  std::unordered_set<std::uint32_t> found;
  for (const auto& set : uid_set_texts(uids)) {
    auto hits = co_await client.uid_search("UID " + set);
    if (!hits) co_return model::fail(std::move(hits.error()));
    found.insert(hits->begin(), hits->end());
  }
  // Filters the caller's list instead of returning found, because an unordered set would lose the
  // given order.
  std::erase_if(uids, [&](std::uint32_t uid) { return !found.contains(uid); });
  co_return uids;
}

asio::awaitable<Result<void>> expunge_uids(imap::ImapClient& client, std::vector<std::uint32_t> uids) {
  // Checked before the first STORE, so that a server without UIDPLUS is not left with messages
  // marked \Deleted that cannot be expunged on their own.
  if (!has_uidplus(client)) co_return model::fail(no_uid_expunge());
  for (const auto& set : uid_set_texts(uids)) {
    std::vector<std::string> deleted{"\\Deleted"};
    auto stored = co_await client.uid_store(set, std::move(deleted), true);
    if (!stored) co_return model::fail(std::move(stored.error()));
    auto expunged = co_await uid_expunge(client, set);
    if (!expunged) co_return model::fail(std::move(expunged.error()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> store_uid_flags(imap::ImapClient& client, std::string uid_set, bool add,
                                              std::vector<std::string> flags) {
  for (const auto& set : split_uid_set_text(uid_set)) {
    // The flags are passed without std::move because each further set needs them again.
    auto r = co_await client.uid_store(set, flags, add);
    if (!r) co_return model::fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

}  // namespace morvane::engine
