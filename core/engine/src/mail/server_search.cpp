// Server search: one account's ActiveSync Search or IMAP UID SEARCH, the task that merges the
// local and the server results of a search, and the search operation.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "morvane/backend/search_stream.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/imap/response.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/search_query.hpp"

#include "activesync/eas_lists.hpp"
#include "activesync/sync_apply.hpp"
#include "engine_utils.hpp"
#include "imap_channel/imap_rows.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "mail/mail_changes.hpp"
#include "message_rows.hpp"
#include "record_utils.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
using eas::Element;
using eas::Tag;
using model::AppError;
using model::MessageSummary;
using model::Result;

namespace {

namespace sr {
inline constexpr Tag Search{15, 0x05}, Store{15, 0x07}, Name{15, 0x08}, Query{15, 0x09}, Options{15, 0x0A},
    Range{15, 0x0B}, Status{15, 0x0C}, Response{15, 0x0D}, And{15, 0x13}, FreeText{15, 0x15}, Picture{15, 0x21},
    MaxSize{15, 0x22}, MaxPictures{15, 0x23};
}  // namespace sr
// Picture size limit of 256 KiB (256 * 1024), which gal_photo_request sends as MaxSize.
inline constexpr Tag kClass{0, 0x10};
inline constexpr std::uint32_t kMaxGalPicture = 262144;

constexpr std::string_view kTarget = "engine";

// A Status that is present and not 1, as the error of the Search command.
std::optional<eas::EasError> search_status_error(std::optional<std::uint32_t> status) {
  // An absent Status counts as success, so read_search_store can apply the same test to the root
  // and to the Store without asking first whether either carries one.
  if (!status || *status == 1) return std::nullopt;
  // These three statuses become ProvisionRequired rather than a plain status error, so that a
  // caller can tell a call for provisioning from a refused search.
  if (*status >= 142 && *status <= 144) return eas::EasError(eas::EasError::ProvisionRequired{});
  return eas::EasError::status("Search", *status);
}

// A stored sync cursor that begins with "imap:" makes server_search ask through IMAP; no cursor,
// or one of another form, means ActiveSync.
bool imap_cursor(const std::optional<std::string>& cursor) {
  return cursor && cursor->size() >= 5 && cursor->starts_with("imap:");
}

// Asks the server for matching UIDs and answers with the rows the store already holds for them; a
// message not yet synchronised is left out rather than fetched. The caller must have checked that
// rt.imap and query.folder_id are set, since both are dereferenced here without a test.
asio::awaitable<Result<std::vector<MessageSummary>>> imap_search(AccountRuntime& rt, const model::SearchQuery& query,
                                                                  std::uint32_t n) {
  const std::int64_t folder_id = *query.folder_id;
  auto mailbox = mailbox_for_folder(*rt.imap, *rt.store, folder_id);
  if (!mailbox) co_return model::fail(std::move(mailbox.error()));
  // Built before a session is opened, so a text that cannot be put into a command costs no
  // connection.
  auto command = imap_search_command(query.text);
  if (command.error()) co_return model::fail(*command.error());
  auto session = co_await open_session(*rt.imap, SessionKind::Operations);
  if (!session) co_return model::fail(std::move(session.error()));
  // A failed SELECT or SEARCH discards the session, as its state is then unknown. Only a session
  // that answered both commands reaches release().
  if (auto selected = co_await session->client().select(*mailbox, true); !selected) {
    session->discard();
    co_return model::fail(std::move(selected.error()));
  }
  auto lines = co_await session->client().command(std::move(command));
  if (!lines) {
    session->discard();
    co_return model::fail(std::move(lines.error()));
  }
  // The answer is already in memory, so the session is given back before the parsing and the store
  // lookups instead of being held through them.
  session->release();
  std::vector<std::uint32_t> uids;
  for (const auto& line : *lines) {
    const auto values = imap::parse_values(line);
    // Other lines may come between, so only those that start with SEARCH count. "SEARCH 4 9 12"
    // yields three UIDs, a bare "SEARCH" none, and several such lines add up.
    if (values.empty() || values[0].as_text() != "SEARCH") continue;
    for (std::size_t i = 1; i < values.size(); ++i) {
      // IMAP UIDs are 32-bit numbers; a value that is no number or does not fit is dropped, not
      // truncated into another message's UID.
      if (auto v = values[i].as_u64(); v && *v <= UINT32_MAX) uids.push_back(static_cast<std::uint32_t>(*v));
    }
  }
  std::vector<MessageSummary> out;
  // Servers usually list UIDs in ascending order and later arrivals have higher ones, so walking
  // from the back puts the newest first. With 4 9 12 and n = 2, 12 and 9 are tried first; 4 is
  // reached only if one of them is not in the store, because n counts the rows found.
  for (auto it = uids.rbegin(); it != uids.rend() && out.size() < n; ++it) {
    auto id = store::message_id_by_server_id(*rt.store, folder_id, std::to_string(*it));
    if (!id) co_return model::fail(std::move(id.error()));
    if (!*id) continue;
    auto summary = store::message_summary(*rt.store, **id);
    if (!summary) co_return model::fail(std::move(summary.error()));
    out.push_back(std::move(*summary));
  }
  co_return out;
}

// Runs an ActiveSync mailbox search and turns each hit into a stored message. Unlike imap_search
// it saves a hit the store does not know yet, so a search can add rows. A hit that cannot be
// placed is skipped, while a store error fails the whole search.
asio::awaitable<Result<std::vector<MessageSummary>>> eas_search(AccountRuntime& rt, const model::SearchQuery& query,
                                                                 std::uint32_t n) {
  std::optional<std::string> collection;
  if (query.folder_id) {
    auto folder = store::get_folder(*rt.store, *query.folder_id);
    if (!folder) co_return model::fail(std::move(folder.error()));
    collection = folder->server_id;
  }
  std::optional<eas::EasResult<std::optional<Element>>> answer;
  {
    // The permit lives only in this block, so it covers the request and not the store work that
    // follows. A refused permit is reported as a cancel.
    auto permit = co_await rt.request_permits.acquire();
    if (!permit) co_return model::fail(AppError::cancelled());
    answer = co_await rt.eas->command_with_provisioning("Search", mailbox_search_request(query.text, collection, n),
                                                        eas::RequestOptions{});
  }
  // Three layers are opened in turn: *answer is the command's result, **answer the document that
  // may be absent, and ***answer the document itself.
  if (!*answer) co_return model::fail(eas::from_eas(answer->error()));
  if (!**answer) co_return model::fail(eas::from_eas(eas::EasError::protocol("empty Search response")));
  // store_el points into the document held by answer, so answer must stay unchanged until the loop
  // over the hits has ended.
  auto store_el = read_search_store(***answer);
  if (!store_el) co_return model::fail(eas::from_eas(store_el.error()));

  std::vector<MessageSummary> out;
  for (const auto& hit : collect_search_results(**store_el)) {
    auto place = search_hit_place(hit.long_id, hit.collection_id);
    if (!place) continue;
    auto folder = store::folder_id_by_server_id(*rt.store, place->collection_id);
    if (!folder) co_return model::fail(std::move(folder.error()));
    // The encoded spelling is tried only after the id as given found no folder, so an id stored
    // with a plain slash still matches directly. "mail/Work" is looked up again as "mail%2FWork".
    if (!*folder && place->collection_id.find('/') != std::string::npos) {
      // SOGo names a folder "mail%2F…" in FolderSync but "mail/…" in Search results.
      std::string encoded;
      for (char c : place->collection_id) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
      folder = store::folder_id_by_server_id(*rt.store, encoded);
      if (!folder) co_return model::fail(std::move(folder.error()));
    }
    // Without a folder row there is nowhere to file the message, so the hit is dropped.
    if (!*folder) continue;
    auto id = store::message_id_by_server_id(*rt.store, **folder, place->server_id);
    if (!id) co_return model::fail(std::move(id.error()));
    if (!*id) {
      // A folder the IMAP channel carries keys its rows by UID; an ActiveSync id stored there
      // would be read as one. Its own synchronisation brings the message.
      if (rt.imap && folder_uses_imap(rt, **folder)) continue;
      // The row is built from the properties that came with the hit; the current time stands in
      // when they carry no received date.
      auto row = email_item_to_message_row(place->server_id, eas::email_from_eas(hit.properties), now_ms());
      auto saved = store::save_messages(*rt.store, **folder, {std::move(row)}, false, std::nullopt);
      if (!saved) co_return model::fail(std::move(saved.error()));
      if (saved->empty()) continue;
      *id = saved->front();
    }
    auto summary = store::message_summary(*rt.store, **id);
    if (!summary) co_return model::fail(std::move(summary.error()));
    out.push_back(std::move(*summary));
  }
  co_return out;
}

// The next local batch, or none when the local stream ended. Shares the receiver: a wait that a
// cancel abandoned still runs, and may wake, after the task that asked has ended.
asio::awaitable<Result<std::optional<model::SearchBatch>>> next_local(
    std::shared_ptr<runtime::ChannelReceiver<model::SearchBatch>> rx) {
  co_return co_await rx->recv();
}

}  // namespace

// Both kinds of search use this bound: a limit of 0 asks for 10 hits, 50 stays 50, and 500 becomes
// 100.
std::uint32_t server_search_limit(std::uint32_t limit) { return std::clamp<std::uint32_t>(limit, 10, 100); }

// The class, the optional folder and the text sit side by side under And, so a hit must meet them
// all. Without a collection id the search is not tied to one folder.
Element mailbox_search_request(std::string_view text, std::optional<std::string> collection_id, std::uint32_t n) {
  Element conditions = Element(sr::And).with_text(kClass, "Email");
  if (collection_id) conditions.push(Element::leaf(eas::tags::airsync::CollectionId, *collection_id));
  conditions.push(Element::leaf(sr::FreeText, text));
  namespace base = eas::tags::airsyncbase;
  // Range counts from zero and includes its end, so n = 50 gives "0-49". The max() keeps n = 0
  // from wrapping round to 4294967295 and gives "0-0" instead.
  return Element(sr::Search)
      .with(Element(sr::Store)
                .with_text(sr::Name, "Mailbox")
                .with(Element(sr::Query).with(std::move(conditions)))
                .with(Element(sr::Options)
                          .with_text(sr::Range, fmt::format("0-{}", std::max<std::uint32_t>(n, 1) - 1))
                          .with(Element(base::BodyPreference)
                                    .with_text(base::Type, "1")
                                    .with_text(base::TruncationSize, "255"))));
}

// Drops control characters, double quotes and backslashes, which would need escaping or could end
// the quoted string or the line. The text a"b\c is searched as abc.
imap::CommandText imap_search_command(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    // Where char is signed, the bytes of a UTF-8 letter are negative and would fall below 0x20;
    // the cast keeps them in the text.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '\\') continue;
    cleaned += c;
  }
  imap::CommandText command("UID SEARCH CHARSET UTF-8 TEXT");
  command.add_string(cleaned);
  return command;
}

// Checks the root Status before it looks for the Store, because a refused search may have no
// Store, and its status says more than a protocol error would. The pointer returned lies inside
// answer and is good only as long as that is.
eas::EasResult<const Element*> read_search_store(const Element& answer) {
  if (auto e = search_status_error(answer.child_u32(sr::Status))) return eas::eas_fail(std::move(*e));
  const Element* store_el = answer.find_path({sr::Response, sr::Store});
  if (!store_el) return eas::eas_fail(eas::EasError::protocol("Search has no Store"));
  if (auto e = search_status_error(store_el->child_u32(sr::Status))) return eas::eas_fail(std::move(*e));
  return store_el;
}

// A long id is read as folder, plus sign, item: "7+42" gives folder "7" and item "42". It is cut
// at the first plus, so later ones stay in the item id. A collection id sent with the hit wins
// over the folder half, but a long id with a plus is still needed for the item.
std::optional<SearchHitPlace> search_hit_place(const std::optional<std::string>& long_id,
                                               const std::optional<std::string>& collection_id) {
  if (!long_id) return std::nullopt;
  const auto plus = long_id->find('+');
  if (plus == std::string::npos) return std::nullopt;
  return SearchHitPlace{collection_id ? *collection_id : long_id->substr(0, plus), long_id->substr(plus + 1)};
}

// Looks the address up in the directory, asking for at most five entries (0 to 4) and a single
// picture.
Element gal_photo_request(std::string_view address) {
  return Element(sr::Search).with(
      Element(sr::Store)
          .with_text(sr::Name, "GAL")
          .with_text(sr::Query, address)
          .with(Element(sr::Options)
                    .with_text(sr::Range, "0-4")
                    .with(Element(sr::Picture)
                              .with_text(sr::MaxSize, std::to_string(kMaxGalPicture))
                              .with_text(sr::MaxPictures, "1"))));
}

// Chooses the protocol by how the folder is synchronised; a search without a folder goes to
// ActiveSync. rt and query are taken by value so that this frame keeps them alive while the chosen
// search works on references to them.
asio::awaitable<Result<std::vector<MessageSummary>>> server_search(Engine&, std::shared_ptr<AccountRuntime> rt,
                                                                   model::SearchQuery query) {
  const std::uint32_t n = server_search_limit(query.limit);
  if (rt->imap && query.folder_id) {
    auto state = store::sync_state(*rt->store, *query.folder_id);
    if (state && imap_cursor(state->cursor)) co_return co_await imap_search(*rt, query, n);
  }
  co_return co_await eas_search(*rt, query, n);
}

// Passes on the local batches first, then asks the accounts one after another, and closes with one
// empty batch marked done. The local results must be complete before the first server is asked, as
// seen then holds the messages already shown.
asio::awaitable<void> server_search_task(runtime::CancellationToken token, store::SearchStream local,
                                         runtime::ChannelSender<model::SearchBatch> out,
                                         std::vector<std::shared_ptr<AccountRuntime>> runtimes,
                                         model::SearchQuery query, ServerSearchFn search) {
  std::set<std::pair<std::int64_t, std::int64_t>> seen;  // (account id, message id)
  // The servers get the free text alone; what else the query asks is held against their hits.
  const store::MatchQuery filters = store::fts_match_query(query);
  model::SearchQuery asked = query;
  asked.text = store::server_free_text(query.text);
  auto batches = std::make_shared<runtime::ChannelReceiver<model::SearchBatch>>(std::move(local.batches));
  for (;;) {
    auto next = co_await runtime::with_cancellation(token, next_local(batches));
    // The local search has a token of its own, so a cancel of the merged stream has to be handed
    // on to it here.
    if (!next) {
      local.token.cancel();
      co_return;
    }
    if (!*next) break;
    model::SearchBatch batch = std::move(**next);
    for (const auto& item : batch.items) seen.emplace(item.account_id, item.id);
    // The reader takes done as the end of the whole search, so the local mark is cleared and only
    // remembered. A local stream that ends without such a batch leads on to the servers too.
    const bool last = batch.done;
    batch.done = false;
    if (!co_await out.send(std::move(batch))) co_return;
    if (last) break;
  }
  for (const auto& rt : runtimes) {
    if (token.is_cancelled()) co_return;
    auto hits = co_await runtime::with_cancellation(token, search(rt, asked));
    // Tested before the result is looked at, so that a cancelled search is not traced as a server
    // failure.
    if (token.is_cancelled()) co_return;
    if (!hits) {
      runtime::trace(runtime::TraceLevel::Info, kTarget,
                     fmt::format("server search: {}", hits.error().message),
                     {{"account", std::to_string(rt->account_id)}});
      // One account's failure does not end the search; the others are still asked.
      continue;
    }
    // Set before the hits are compared with seen, whose entries pair account and message id.
    for (auto& item : *hits) item.account_id = rt->account_id;
    std::erase_if(*hits, [&](const MessageSummary& m) { return !store::passes_filters(filters, query, m); });
    auto fresh = dedupe_search_results(std::move(*hits), seen);
    if (fresh.empty()) continue;
    model::SearchBatch batch{query.request_id, model::SearchSource::Server, std::move(fresh), std::nullopt,
                             rt->account_id, false};
    if (!co_await out.send(std::move(batch))) co_return;
  }
  if (token.is_cancelled()) co_return;
  // Sent even when no server found anything, since the reader waits for done. The account is 0
  // when the query names none.
  co_await out.send(model::SearchBatch{query.request_id, model::SearchSource::Server, {}, std::nullopt,
                                       query.account_id.value_or(0), true});
}

backend::Op<backend::SearchStream> Engine::search(model::SearchQuery query) {
  // A text of filters alone ("is:unread") gives the servers nothing to look for.
  const bool widen = query.server && !strip_ascii_whitespace(store::server_free_text(query.text)).empty();
  const std::uint64_t request_id = query.request_id;
  auto local = stores_->search(query, lanes_->runtime(lane::search));
  if (!local) co_return model::fail(std::move(local.error()));
  // With nothing to ask the servers, the local stream is returned as it is, its own done mark
  // included.
  if (!widen) co_return backend::SearchStream{std::move(local->batches), std::move(local->token), local->request_id};

  auto [tx, stream] = backend::make_search_stream(request_id);
  auto runtimes = collect_account_runtimes_for(*this, query.account_id);
  // The shared pointer inside fn keeps the engine alive for as long as the spawned task may call
  // it.
  auto self = shared_from_this();
  ServerSearchFn fn = [self](std::shared_ptr<AccountRuntime> rt, model::SearchQuery q) {
    return server_search(*self, std::move(rt), std::move(q));
  };
  // The task receives the token of the returned stream, so one cancel ends the server part and,
  // through the task, the local search.
  lanes_->spawn(lane::search, server_search_task(stream.token, std::move(*local), std::move(tx), std::move(runtimes),
                                                 std::move(query), std::move(fn)));
  co_return std::move(stream);
}

}  // namespace morvane::engine
