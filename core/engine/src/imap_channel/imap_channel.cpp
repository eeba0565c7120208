/*
 * Hands out a slot's connected IMAP client, reusing the kept one when it still works and
 * connecting when there is none. The slot's lock is taken before the client is looked at, and its
 * permit moves into the returned SessionGuard, so the checks and the later use form one exclusive
 * hold. folder_status borrows the Sync session this way for one STATUS.
 */
#include "imap_channel/imap_channel.hpp"

namespace morvane::engine {

boost::asio::awaitable<model::Result<SessionGuard>> open_session(ImapChannel& channel, SessionKind kind) {
  SessionSlot& slot = channel.slot(kind);
  auto permit = co_await slot.lock.lock();
  if (!permit) co_return model::fail(model::ErrorKind::Cancelled, "cancelled");
  // A client left unusable by an abandoned exchange is never handed on.
  if (slot.client && !slot.client->usable()) slot.client.reset();
  // A session the server (or the network) ended while it sat idle is found before it is used.
  if (slot.client && std::chrono::steady_clock::now() - slot.released >= channel.idle_check_after()) {
    auto alive = co_await slot.client->command("NOOP");
    if (!alive) {
      slot.client.reset();
      // Any other failure falls through to the connect below, so a dead kept session costs the
      // caller a reconnect, not an error.
      if (alive.error().kind == model::ErrorKind::Cancelled) co_return model::fail(std::move(alive.error()));
    }
  }
  if (!slot.client) {
    auto client = co_await imap::ImapClient::connect(channel.config());
    if (!client) co_return model::fail(std::move(client.error()));
    slot.client.emplace(std::move(*client));
    if (!channel.knows_delimiter()) {
      auto listed = co_await slot.client->list("", "");
      if (listed && !listed->empty() && listed->front().delimiter) channel.set_delimiter(*listed->front().delimiter);
    }
  }
  co_return SessionGuard(slot, std::move(*permit));
}

boost::asio::awaitable<model::Result<std::uint32_t>> folder_status(ImapChannel& channel, std::string mailbox) {
  auto session = co_await open_session(channel, SessionKind::Sync);
  if (!session) co_return model::fail(std::move(session.error()));
  // On failure this also gives up the guard's slot, so session->client() must not be called
  // afterwards.
  auto status = session->discard_on_error(co_await session->client().status(std::move(mailbox)));
  if (!status) co_return model::fail(std::move(status.error()));
  co_return status->messages;
}

}  // namespace morvane::engine
