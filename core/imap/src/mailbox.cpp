// Mailbox selection, flag store, header fetch and STATUS over the command exchange.
#include <fmt/format.h>

#include "client_impl.hpp"
#include "morvane/imap/formats.hpp"
#include "text.hpp"

namespace morvane::imap {

namespace {

// A value that is not a number reads as 0, which the UID readers below take as "none". The cast
// keeps the low 32 bits only, so 4294967297 would give 1.
std::uint32_t low32(const ImapValue& v) { return static_cast<std::uint32_t>(v.as_u64().value_or(0)); }

// Items without text are dropped; the rest keep the server's order, duplicates included. A value
// that is not a list gives no flags.
std::vector<std::string> flag_list(const ImapValue& v) {
  std::vector<std::string> out;
  if (!v.is_list()) return out;
  for (const auto& item : v.items())
    if (auto t = item.as_text()) out.push_back(std::move(*t));
  return out;
}

// FETCH wraps its MODSEQ number in a list, as in "MODSEQ (905)", so the first item is read. STATUS
// gives HIGHESTMODSEQ bare, and status() reads that one directly.
std::uint64_t first_u64(const ImapValue& v) {
  if (!v.is_list() || v.items().empty()) return 0;
  return v.items()[0].as_u64().value_or(0);
}

// The number after `code` (e.g. "[UIDNEXT ") up to ']' or the end of the line.
std::optional<std::uint64_t> code_number(std::string_view text, std::string_view code, std::uint64_t max) {
  // No value means the code is not in the line at all. A code whose number does not parse gives 0
  // instead, so select() still counts the line as handled. "[UIDNEXT 4392] next" with the code
  // "[UIDNEXT " gives 4392.
  std::size_t at = text.find(code);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + code.size());
  rest = rest.substr(0, rest.find(']'));
  return detail::parse_unsigned(detail::trim(rest), max).value_or(0);
}

// Untagged answers about messages put the number first and the word second, as in "23 EXISTS" or
// "12 FETCH (...)".
bool second_is(const std::vector<ImapValue>& v, std::string_view word) {
  if (v.size() < 2) return false;
  auto t = v[1].as_text();
  return t && *t == word;
}

// A VANISHED line's UIDs, or a FETCH line's flag update (UID 0 skipped); other lines are left.
void read_change(const std::vector<ImapValue>& values, std::vector<UidRange>& vanished,
                 std::vector<FlagUpdate>& changed) {
  if (!values.empty() && values[0].as_text() == "VANISHED") {
    // The set is taken from the end because an "(EARLIER)" mark may stand between the word and the
    // UIDs.
    if (auto set = values.back().as_text()) {
      // Held in a variable so that both iterators below come from the same living set.
      const UidSet uids = parse_uid_set(*set);
      vanished.insert(vanished.end(), uids.ranges().begin(), uids.ranges().end());
    }
  } else if (values.size() >= 3 && second_is(values, "FETCH") && values[2].is_list()) {
    FlagUpdate u;
    for (const auto& [key, value] : attribute_pairs(values[2].items())) {
      if (key == "UID")
        u.uid = low32(*value);
      else if (key == "FLAGS")
        u.flags = flag_list(*value);
      else if (key == "MODSEQ")
        u.modseq = first_u64(*value);
    }
    if (u.uid != 0) changed.push_back(std::move(u));
  }
}

}  // namespace

// Opens the mailbox and gathers what the server says about it: the counters, and with QRESYNC also
// the flag changes and vanished UIDs since the caller's last known point. On failure no mailbox is
// left recorded as selected.
asio::awaitable<Result<SelectedMailbox>> ImapClient::select(std::string mailbox, bool read_only,
                                                            std::optional<QresyncParams> qresync) {
  const auto& caps = impl_->capabilities;
  // QRESYNC builds on CONDSTORE, so a server naming either one handles mod-sequences.
  const bool modseq = has_capability(caps, "CONDSTORE") || has_capability(caps, "QRESYNC");
  CommandText cmd(read_only ? "EXAMINE" : "SELECT");
  cmd.add_string(encode_mailbox_name(mailbox));
  // A modseq of 0 is no point to resume from, so that case falls through to plain CONDSTORE. With
  // UIDVALIDITY 7 and modseq 900 the parameter reads "(QRESYNC (7 900))".
  if (qresync && has_capability(caps, "QRESYNC") && qresync->modseq != 0)
    cmd.add(fmt::format("(QRESYNC ({} {}))", qresync->uid_validity, qresync->modseq));
  else if (modseq)
    cmd.add("(CONDSTORE)");
  // This must come before the reset below: a command that cannot be built is not sent, so the
  // server keeps its current selection and the recorded one still holds.
  if (cmd.error()) co_return model::fail(*cmd.error());
  // The server deselects as soon as it sees SELECT or EXAMINE, whatever the outcome.
  impl_->selected.reset();
  impl_->selected_read_only = false;
  auto lines = co_await command(std::move(cmd));
  if (!lines) co_return model::fail(lines.error());
  // Recorded only once the server has accepted the command, and under the caller's name rather
  // than the encoded one that was sent.
  impl_->selected = mailbox;
  impl_->selected_read_only = read_only;

  SelectedMailbox out;
  std::vector<UidRange> vanished;  // of every VANISHED line, made one set at the end
  // Each line goes to the first branch that matches it, so one line sets at most one of the
  // counters, and only lines matching none are tried as changes.
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    const std::string text = detail::utf8_lossy(line.line);
    if (second_is(values, "EXISTS")) {
      out.exists = low32(values[0]);
    } else if (auto v = code_number(text, "[UIDVALIDITY ", UINT32_MAX)) {
      out.uid_validity = static_cast<std::uint32_t>(*v);
    } else if (auto n = code_number(text, "[UIDNEXT ", UINT32_MAX)) {
      out.uid_next = static_cast<std::uint32_t>(*n);
    } else if (auto m = code_number(text, "[HIGHESTMODSEQ ", UINT64_MAX)) {
      // Some servers (Cyrus) name it without CONDSTORE in use; changes since it cannot be
      // asked for then, so it is not taken as a point the changes were read up to.
      if (modseq) out.highest_modseq = *m;
    } else {
      read_change(values, vanished, out.changed);
    }
  }
  out.vanished = UidSet(std::move(vanished));
  co_return out;
}

// Asks for the flags of messages changed after `highest_modseq`, in the selected mailbox.
// CHANGEDSINCE needs CONDSTORE or QRESYNC, which the caller has to know beforehand. Expunged UIDs
// are requested only with QRESYNC; without it, an empty `vanished` does not show that nothing was
// removed.
asio::awaitable<Result<MailboxChanges>> ImapClient::fetch_changes(std::uint64_t highest_modseq) {
  const bool qresync = has_capability(impl_->capabilities, "QRESYNC");
  auto lines = co_await command(
      fmt::format("UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE {}{})", highest_modseq, qresync ? " VANISHED" : ""));
  if (!lines) co_return model::fail(lines.error());
  MailboxChanges out;
  std::vector<UidRange> vanished;
  for (const auto& line : *lines) read_change(parse_values(line), vanished, out.changed);
  out.vanished = UidSet(std::move(vanished));
  co_return out;
}

// `criteria` goes into the command as search syntax, not as a quoted string, so the caller must
// quote any text within it.
asio::awaitable<Result<std::vector<std::uint32_t>>> ImapClient::uid_search(std::string criteria) {
  CommandText cmd("UID SEARCH");
  cmd.add(criteria);
  if (cmd.error()) co_return model::fail(*cmd.error());
  auto lines = co_await command(std::move(cmd));
  if (!lines) co_return model::fail(lines.error());
  std::vector<std::uint32_t> out;
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    if (values.empty() || values[0].as_text() != "SEARCH") continue;
    // Starts after the word SEARCH. Items that are not numbers, such as a trailing MODSEQ list,
    // are passed over, as are 0 and numbers beyond 32 bits, which cannot be UIDs. The results of
    // several SEARCH lines are joined in the order they came, neither sorted nor deduplicated.
    for (std::size_t i = 1; i < values.size(); ++i)
      if (auto uid = values[i].as_u64(); uid && *uid != 0 && *uid <= UINT32_MAX)
        out.push_back(static_cast<std::uint32_t>(*uid));
  }
  co_return out;
}

// Adds or removes only the named flags and leaves a message's others alone. The UID set and flags
// are written into the command as they stand, so they must already be in IMAP form.
asio::awaitable<Result<void>> ImapClient::uid_store(std::string uid_set, std::vector<std::string> flags, bool add) {
  // With no flags there is nothing to change, so this succeeds without a round trip.
  if (flags.empty()) co_return Result<void>{};
  std::string joined;
  for (const auto& f : flags) {
    if (!joined.empty()) joined += ' ';
    joined += f;
  }
  // SILENT asks the server not to send the new flags back. For "5:7" with \Seen and \Flagged to
  // add, the command is "UID STORE 5:7 +FLAGS.SILENT (\Seen \Flagged)".
  auto r = co_await command(fmt::format("UID STORE {} {}FLAGS.SILENT ({})", uid_set, add ? "+" : "-", joined));
  if (!r) co_return model::fail(r.error());
  co_return Result<void>{};
}

// Fetches what a message list shows: flags, envelope, structure and a short preview. It uses
// send() and read_response() itself rather than command(), so it has to keep its own budget and
// find the tagged completion.
asio::awaitable<Result<std::vector<FetchedMessage>>> ImapClient::fetch_headers(std::string uid_set) {
  const auto& caps = impl_->capabilities;
  const bool modseq = has_capability(caps, "CONDSTORE") || has_capability(caps, "QRESYNC");
  // PEEK keeps the fetch from marking messages as \Seen. "<0.2048>" limits the body to its first
  // 2048 bytes, enough for a preview. The answer's keys come back without PEEK, which is why they
  // are matched below as "BODY[HEADER" and "BODY[TEXT]".
  auto tag = co_await send(fmt::format(
      "UID FETCH {} (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
      "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] BODY.PEEK[TEXT]<0.2048>{})",
      uid_set, modseq ? " MODSEQ" : ""));
  if (!tag) co_return model::fail(tag.error());
  // Each line is read into its message as it arrives, while the server is still sending.
  std::vector<FetchedMessage> out;
  std::vector<std::uint64_t> seqs;  // each message's sequence number, as renumbered since
  CommandBudget budget;
  while (true) {
    auto item = co_await read_response(*tag);
    if (!item) co_return model::fail(item.error());
    if (auto* done = std::get_if<Completion>(&*item)) {
      if (!done->ok) co_return model::fail(imap_error(done->text));
      co_return out;
    }
    const auto& line = std::get<ResponseLine>(*item);
    if (!budget.take(line)) {
      // The rest of the answer is still on its way and would be read as the reply to the next
      // command, so the connection cannot be kept.
      impl_->drop();
      co_return model::fail(command_too_long());
    }
    const auto values = parse_values(line);
    // Messages another session expunged, told within this answer: dovecot sends them as empty
    // placeholders, Cyrus in full; neither is kept. An EXPUNGE renumbers those after it.
    const bool vanished = !values.empty() && values[0].as_text() == "VANISHED";
    if (vanished || second_is(values, "EXPUNGE")) {
      const UidSet gone = vanished ? parse_uid_set(values.back().as_text().value_or("")) : UidSet();
      const std::uint64_t seq = vanished ? 0 : values[0].as_u64().value_or(0);
      // Closes the gaps in place, moving kept messages and their sequence numbers down together.
      // With numbers 3, 4, 5, "4 EXPUNGE" drops the second message and turns 5 into 4, leaving 3,
      // 4. VANISHED names UIDs, so there the numbers are copied unchanged.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (vanished ? gone.contains(out[i].uid) : seqs[i] == seq) continue;
        seqs[kept] = !vanished && seqs[i] > seq ? seqs[i] - 1 : seqs[i];
        if (kept != i) out[kept] = std::move(out[i]);
        ++kept;
      }
      // Both vectors must stay the same length, since entry i of one describes entry i of the
      // other.
      out.resize(kept);
      seqs.resize(kept);
      continue;
    }
    if (values.size() < 3 || !second_is(values, "FETCH") || !values[2].is_list()) continue;
    FetchedMessage m;
    // Kept until the whole line is read, because the preview also needs the structure and the
    // items may come in any order.
    std::string header, body;
    bool content = false;  // the envelope or the structure
    for (const auto& [key, value] : attribute_pairs(values[2].items())) {
      if (key == "UID") {
        m.uid = low32(*value);
      } else if (key == "FLAGS") {
        m.flags = flag_list(*value);
      } else if (key == "INTERNALDATE") {
        auto t = value->as_text();
        m.internal_date = t ? parse_internaldate(*t) : std::nullopt;
      } else if (key == "RFC822.SIZE") {
        m.size = value->as_u64().value_or(0);
      } else if (key == "MODSEQ") {
        m.modseq = first_u64(*value);
      } else if (key == "ENVELOPE") {
        content = content || value->is_list();
        m.envelope = parse_envelope(*value);
      } else if (key == "BODYSTRUCTURE") {
        content = content || value->is_list();
        m.parts = collect_parts(*value);
      } else if (key.size() >= 11 && key.starts_with("BODY[HEADER")) {
        header = value->kind() == ImapValue::Kind::Str ? value->raw() : std::string();
      } else if (key.size() >= 10 && key.starts_with("BODY[TEXT]")) {
        body = value->kind() == ImapValue::Kind::Str ? value->raw() : std::string();
      }
    }
    // Only answers to this fetch make messages: a line with neither envelope nor structure is
    // a flag update the server added, or all it still says of a message another session
    // expunged (dovecot).
    if (m.uid == 0 || !content) continue;
    m.preview = build_preview(m.parts, header, body);
    // Stored along with the message so that a later EXPUNGE, which names only a sequence number,
    // can find it.
    seqs.push_back(values[0].as_u64().value_or(0));
    out.push_back(std::move(m));
  }
}

// Reads a mailbox's counters without selecting it. Items the server leaves out keep their defaults
// in the result.
asio::awaitable<Result<MailboxStatus>> ImapClient::status(std::string mailbox) {
  const auto& caps = impl_->capabilities;
  const bool modseq = has_capability(caps, "CONDSTORE") || has_capability(caps, "QRESYNC");
  CommandText cmd("STATUS");
  cmd.add_string(encode_mailbox_name(mailbox));
  // HIGHESTMODSEQ is asked for only where it is supported, as a server that does not know the item
  // may refuse the whole command.
  cmd.add(modseq ? "(MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)" : "(MESSAGES UIDNEXT UIDVALIDITY)");
  auto lines = co_await command(std::move(cmd));
  if (!lines) co_return model::fail(lines.error());
  MailboxStatus out;
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    if (values.size() < 3 || values[0].as_text() != "STATUS" || !values[2].is_list()) continue;
    for (const auto& [key, value] : attribute_pairs(values[2].items())) {
      if (key == "MESSAGES")
        out.messages = low32(*value);
      else if (key == "UIDNEXT")
        out.uid_next = low32(*value);
      else if (key == "UIDVALIDITY")
        out.uid_validity = low32(*value);
      else if (key == "HIGHESTMODSEQ")
        out.highest_modseq = value->as_u64().value_or(0);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<ListedMailbox>>> ImapClient::list(std::string reference, std::string pattern) {
  CommandText cmd("LIST");
  cmd.add_string(reference);
  cmd.add_string(pattern);
  auto lines = co_await command(std::move(cmd));
  if (!lines) co_return model::fail(lines.error());
  std::vector<ListedMailbox> out;
  for (const auto& line : *lines) {
    const auto values = parse_values(line);
    // A LIST answer holds the word, the attributes, the delimiter and the name, in that order.
    if (values.size() < 4 || values[0].as_text() != "LIST" || !values[1].is_list()) continue;
    ListedMailbox m;
    m.attributes = flag_list(values[1]);
    // NIL means the mailbox has no hierarchy, so the delimiter stays unset.
    if (!values[2].is_nil()) m.delimiter = values[2].as_text();
    m.name = values[3].as_text().value_or("");
    out.push_back(std::move(m));
  }
  co_return out;
}

// The fields are known by position alone: date, subject, from, sender, reply-to, to, cc, bcc,
// in-reply-to, message-id. Sender, at index 3, is not taken. A short list leaves the later fields
// empty.
Envelope parse_envelope(const ImapValue& value) {
  Envelope e;
  if (!value.is_list()) return e;
  const auto& it = value.items();
  auto text = [&](std::size_t i) -> std::optional<std::string> {
    if (i >= it.size()) return std::nullopt;
    auto t = it[i].as_text();
    if (!t) return std::nullopt;
    return decode_encoded_words(*t);
  };
  auto addrs = [&](std::size_t i) {
    if (i >= it.size() || !it[i].is_list()) return std::vector<model::Addr>{};
    return parse_address_list(it[i].items());
  };
  e.date = text(0);
  e.subject = text(1).value_or("");
  e.from = addrs(2);
  e.reply_to = addrs(4);
  e.to = addrs(5);
  e.cc = addrs(6);
  e.bcc = addrs(7);
  e.in_reply_to = text(8);
  if (auto id = text(9)) {
    // Outer angle brackets are removed, so "<abc>" is kept as "abc". In-Reply-To, read above,
    // keeps its brackets.
    std::string_view s = detail::trim(*id);
    while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
    e.message_id = std::string(s);
  }
  return e;
}

std::vector<model::Addr> parse_address_list(std::span<const ImapValue> items) {
  std::vector<model::Addr> out;
  for (const auto& item : items)
    if (auto a = parse_address(item)) out.push_back(std::move(*a));
  return out;
}

// An address is the list (name, route, mailbox, host); the route is ignored. Group markers carry
// no host and so give no address.
std::optional<model::Addr> parse_address(const ImapValue& value) {
  if (!value.is_list() || value.items().size() < 4) return std::nullopt;
  const auto& it = value.items();
  auto mailbox = it[2].as_text();
  auto host = it[3].as_text();
  if (!mailbox || !host) return std::nullopt;
  model::Addr a;
  a.email = *mailbox + "@" + *host;
  if (auto name = it[0].as_text()) {
    std::string decoded = decode_encoded_words(*name);
    // A name that decodes to nothing is left unset, so callers need not tell an empty name from a
    // missing one.
    if (!decoded.empty()) a.name = std::move(decoded);
  }
  return a;
}

// Picks the first text part that is not an attachment, strips any multipart framing from the start
// of the body, then undoes the transfer encoding and the charset. The structure supplies the
// encoding and charset; the header fields only tell whether the body is multipart.
std::string build_preview(std::span<const MimePart> parts, std::string_view header_fields, std::string_view body_text) {
  const std::string header = detail::ascii_lower(detail::utf8_lossy(header_fields));
  const MimePart* chosen = nullptr;
  for (const auto& p : parts) {
    if (p.mime_type.starts_with("text/") && p.disposition != "attachment") {
      chosen = &p;
      break;
    }
  }
  if (!chosen) return {};
  std::string_view body = body_text;
  if (header.find("multipart/") != std::string::npos) {
    // Each multipart level: its preamble (text before the first boundary line, which writers
    // are free to add), the boundary line and the first part's headers; a first part that is
    // itself multipart opens the next level.
    for (int level = 0; level < 4; ++level) {
      if (!body.starts_with("--")) {
        const auto line = body.find("\n--");
        if (line == std::string_view::npos) break;
        // Steps past the newline so that the body begins with the boundary's dashes.
        body.remove_prefix(line + 1);
      }
      // Stays 0 when no blank line ends the headers, as when the 2048 bytes stop inside them;
      // nothing is removed then and the loop ends.
      std::size_t p = 0;
      if (auto crlf = body.find("\r\n\r\n"); crlf != std::string_view::npos)
        p = crlf + 4;
      else if (auto lf = body.find("\n\n"); lf != std::string_view::npos)
        p = lf + 2;
      // For a mixed message whose first part is an alternative one, the first pass finds
      // "multipart/" in this block and goes round again; the second finds text/plain and stops,
      // with `body` at the text itself.
      const std::string block = detail::ascii_lower(detail::utf8_lossy(body.substr(0, p)));
      body.remove_prefix(p);
      if (p == 0 || block.find("multipart/") == std::string::npos) break;
    }
  }
  // Ends the text at the next boundary. The boundary string is not known here, so any later line
  // starting with two dashes counts as one.
  if (auto cut = body.find("\n--"); cut != std::string_view::npos) body = body.substr(0, cut);
  auto decoder = TransferDecoder::make(chosen->encoding);
  std::string bytes;
  decoder.push(body, bytes);
  // Lets the decoder give out what it still holds, since the cut-off body may end in the middle of
  // an encoded group.
  decoder.finish(bytes);
  const std::string text = decode_charset(chosen->charset.value_or("utf-8"), bytes);
  return preview_text(text, chosen->mime_type == "text/html");
}

}  // namespace morvane::imap
