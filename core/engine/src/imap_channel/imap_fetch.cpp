/*
 * Downloads message structures and parts over the Operations session. open_folder_session yields
 * that session with the folder's mailbox selected, and the functions that open it discard it when
 * their exchange fails. fetch_message_body takes the session once for the structure and again for
 * each part, so other users of the slot can run between those steps. Decoded bytes go into a sink,
 * and body text is made from it once the part is complete.
 */
#include "imap_channel/imap_fetch.hpp"

#include <fmt/format.h>

#include "morvane/imap/response.hpp"

#include "imap_channel/imap_rows.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using model::Result;

Result<void> MemorySink::write(std::string_view bytes) {
  // The min keeps the unsigned subtraction from wrapping. With a cap of 10 and 8 bytes held, room
  // is 2, so a write of 5 keeps its first 2 bytes and sets truncated_; a write that fits exactly
  // leaves the flag clear.
  const std::size_t room = cap_ - std::min(cap_, bytes_.size());
  if (bytes.size() > room) {
    truncated_ = true;
    bytes = bytes.substr(0, room);
  }
  bytes_.append(bytes);
  return {};
}

asio::awaitable<Result<void>> select_for_folder(ImapChannel& channel, imap::ImapClient& client,
                                                std::int64_t folder_id, std::string mailbox) {
  if (client.selected() == mailbox && !client.selected_read_only()) co_return Result<void>{};
  auto r = co_await client.select(mailbox, false);
  if (!r) {
    // The cached path is dropped so that the next call for this folder looks it up afresh instead
    // of repeating a name the server does not know.
    if (r.error().message.find("[NONEXISTENT]") != std::string::npos) channel.forget_mailbox(folder_id);
    co_return model::fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<SessionGuard>> open_folder_session(ImapChannel& channel, store::Store& store,
                                                          std::int64_t folder_id) {
  // The session first: a new connection teaches the channel the hierarchy delimiter the path
  // is built with.
  auto session = co_await open_session(channel, SessionKind::Operations);
  if (!session) co_return model::fail(std::move(session.error()));
  auto mailbox = mailbox_for_folder(channel, store, folder_id);
  if (!mailbox) co_return model::fail(std::move(mailbox.error()));
  auto selected = co_await select_for_folder(channel, session->client(), folder_id, *mailbox);
  if (!selected) {
    session->discard();
    co_return model::fail(std::move(selected.error()));
  }
  co_return std::move(*session);
}

namespace {

std::optional<std::vector<imap::MimePart>> structure_in(const std::vector<imap::ResponseLine>& lines, std::uint32_t uid) {
  for (const auto& line : lines) {
    const auto values = imap::parse_values(line);
    // A FETCH answer reads as sequence number, the word FETCH, then the attribute list, hence the
    // indexes 1 and 2. The size test has to come first because it guards both accesses.
    if (values.size() < 3 || values[1].as_text() != "FETCH" || !values[2].is_list()) continue;
    const auto pairs = imap::attribute_pairs(values[2].items());
    // A leftover answer about another message is never taken for this one's structure.
    bool same_uid = false;
    const imap::ImapValue* structure = nullptr;
    // UID and BODYSTRUCTURE may come in either order, so the whole list is walked before the
    // decision below; the first BODYSTRUCTURE wins.
    for (const auto& [key, value] : pairs) {
      if (key == "UID") same_uid = value->as_u64() == uid;
      if (key == "BODYSTRUCTURE" && !structure) structure = value;
    }
    if (same_uid && structure) return imap::collect_parts(*structure);
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::vector<imap::MimePart>>> fetch_structure(imap::ImapClient& client, std::uint32_t uid) {
  const std::string fetch = fmt::format("UID FETCH {} (UID BODYSTRUCTURE)", uid);
  auto lines = co_await client.command(fetch);
  if (!lines) co_return model::fail(std::move(lines.error()));
  if (auto parts = structure_in(*lines, uid)) co_return std::move(*parts);
  // A session that has kept the mailbox selected is not shown mail delivered since until the
  // server announces it; a NOOP lets it, and the message is asked for once more.
  auto noop = co_await client.command("NOOP");
  if (!noop) co_return model::fail(std::move(noop.error()));
  lines = co_await client.command(fetch);
  if (!lines) co_return model::fail(std::move(lines.error()));
  if (auto parts = structure_in(*lines, uid)) co_return std::move(*parts);
  co_return model::fail(model::AppError::not_found("message not on the server"));
}

// The sink is held by reference across suspensions, so the caller must keep it alive until the
// coroutine finishes; part and progress are the coroutine's own.
asio::awaitable<Result<std::uint64_t>> fetch_part(ImapChannel& channel, store::Store& store, std::int64_t folder_id,
                                                  std::uint32_t uid, imap::MimePart part, ByteSink& sink,
                                                  std::function<void(std::uint64_t)> progress) {
  auto session = co_await open_folder_session(channel, store, folder_id);
  if (!session) co_return model::fail(std::move(session.error()));
  auto r = co_await session->client().fetch_part(uid, part.section, part.encoding, sink, std::move(progress));
  co_return session->discard_on_error(std::move(r));
}

asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> fetch_parts(
    ImapChannel& channel, store::Store& store, std::int64_t folder_id, std::uint32_t uid,
    std::vector<imap::ImapClient::PartRequest> parts) {
  auto session = co_await open_folder_session(channel, store, folder_id);
  if (!session) co_return model::fail(std::move(session.error()));
  auto r = co_await session->client().fetch_parts(uid, std::move(parts));
  co_return session->discard_on_error(std::move(r));
}

asio::awaitable<Result<FetchedBody>> fetch_message_body(ImapChannel& channel, store::Store& store,
                                                        std::int64_t folder_id, std::uint32_t uid) {
  // Declared outside the block so that the parts outlive the guard. The end of the block releases
  // the Operations slot, which fetch_part below takes again; holding it across that call would
  // leave this coroutine waiting for a lock it holds itself.
  std::vector<imap::MimePart> parts;
  {
    auto session = co_await open_folder_session(channel, store, folder_id);
    if (!session) co_return model::fail(std::move(session.error()));
    auto structure = session->discard_on_error(co_await fetch_structure(session->client(), uid));
    if (!structure) co_return model::fail(std::move(structure.error()));
    parts = std::move(*structure);
  }

  FetchedBody body;
  for (const std::string_view wanted : {"text/html", "text/plain"}) {
    const imap::MimePart* chosen = nullptr;
    for (const auto& p : parts) {
      if (p.mime_type == wanted && p.disposition != "attachment") {
        chosen = &p;
        break;
      }
    }
    // A message without this type leaves the field unset rather than failing, so html and text may
    // both be nullopt in a successful result.
    if (!chosen) continue;
    MemorySink sink(kMaxBodyPartBytes);
    std::function<void(std::uint64_t)> no_progress;  // named: no braced temporaries in co_await
    auto fetched = co_await fetch_part(channel, store, folder_id, uid, *chosen, sink, std::move(no_progress));
    if (!fetched) co_return model::fail(std::move(fetched.error()));
    // Decoding waits for the whole sink because a multi-byte character may be split between two
    // writes. A part that names no charset is decoded as UTF-8.
    std::string text = imap::decode_charset(chosen->charset.value_or("utf-8"), sink.bytes());
    if (wanted == "text/html") {
      body.html = std::move(text);
      body.html_truncated = sink.truncated();
    } else {
      body.text = std::move(text);
      body.text_truncated = sink.truncated();
    }
  }
  co_return body;
}

}  // namespace morvane::engine
