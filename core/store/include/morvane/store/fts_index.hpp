// The full-text indexer of one store: passes run by the maintenance thread that index the
// headers of unindexed messages (up to `batch` per pass) and, once none wait, the cached bodies of
// the body queue (batch / 8 per pass, at least one) with up to 100 orphan queue rows. Every index
// change is a background writer job that re-reads fts_state inside its own transaction.
// messages_fts keeps its content, so a re-indexed row's entry is deleted by rowid first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

struct FtsBodyItem {
  std::int64_t message_id = 0;
  std::string subject;
  std::string sender;
  std::string to_preview;
  std::string preview;
  std::optional<std::string> body;
};

// "name address" per address of a JSON Addr list, joined by spaces; empty when it does not read.
std::string addresses_text(std::string_view json);
// Plain text of an HTML document for the index: tags become one space, script/style/head
// elements are dropped, a few entities are decoded and every other one becomes a space.
std::string html_to_index_text(std::string_view html);
// The text of a MIME message's first text body, else of its first HTML body; none when it does
// not parse or has neither.
std::optional<std::string> mime_body_text(std::span<const std::uint8_t> bytes);
// The body text of one queued message from its cached bodies (text, else html, else mime).
std::optional<std::string> index_body_text(Store& store, const FtsBodyRow& candidate);

model::Result<std::size_t> fts_index_headers_job(Connection& conn, const std::vector<FtsHeaderRow>& rows);
model::Result<void> fts_index_bodies_job(Connection& conn, const std::vector<std::int64_t>& orphans,
                                         const std::vector<FtsBodyItem>& items);
// One pass: the number of rows handed to a job, 0 when there was nothing to do.
model::Result<std::size_t> fts_index_batch(Store& store, unsigned batch);

}  // namespace morvane::store
