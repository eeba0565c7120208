/*
 * Turns a map of drafts into one JSON text and back, and keeps that text under a single key of a
 * store. A change runs read, parse, edit, serialize and write inside one write job, so no other
 * write job comes between the read and the write. Loading takes the read and parse steps alone.
 * Parsing goes through a private struct described to the JSON codec, while writing spells the
 * members out by hand, so the two must agree on names and kinds.
 */
#include "pim/pim_drafts.hpp"

#include <utility>

#include "morvane/store/folders.hpp"

namespace morvane::engine {
namespace {

// The stored form of a draft: unlike the draft of the operations' arguments, every field but
// the account is required.
struct StoredDraft {
  std::string key;
  model::PimDraftKind kind = model::PimDraftKind::Event;
  std::optional<std::int64_t> account_id;
  std::string payload;
  std::int64_t saved_at = 0;
};

}  // namespace
}  // namespace morvane::engine

namespace morvane::model {
// Must be declared before the parser below uses the codec for this struct. The order of the fields
// counts too, because a draft may also be stored as an array of its values.
template <>
struct Describe<engine::StoredDraft> {
  static constexpr std::string_view name = "PimDraft";
  static constexpr auto fields = std::tuple{
      field("key", &engine::StoredDraft::key),
      field("kind", &engine::StoredDraft::kind),
      field("account_id", &engine::StoredDraft::account_id),
      field("payload", &engine::StoredDraft::payload),
      field("saved_at", &engine::StoredDraft::saved_at),
  };
};
}  // namespace morvane::model

namespace morvane::engine {

namespace json = model::json;

std::expected<PimDraftMap, json::Error> parse_pim_drafts(std::string_view text) {
  json::TextReader r(text);
  PimDraftMap out;
  // A failing step returns false and leaves its error in the reader, where the code after the
  // lambda picks it up.
  auto parse = [&] {
    if (r.peek() != '{') return r.fail_unexpected("a map");
    if (!r.enter('{')) return false;
    // An empty object is handled apart because the loop below begins by reading a member name.
    if (r.peek() == '}') {
      r.advance();
    } else {
      std::string scratch;
      for (;;) {
        std::string_view name_view;
        if (!r.read_key(name_view, scratch)) return false;
        // Copied before reading on, because the view may refer to the scratch buffer.
        std::string name(name_view);
        if (!r.expect_colon()) return false;
        StoredDraft d;
        if (!json::Codec<StoredDraft>::read(r, d)) return false;
        // Filed under the member's name rather than the draft's own key; saving uses the draft's
        // key for both.
        out.insert_or_assign(std::move(name), model::PimDraft{std::move(d.key), d.kind, d.account_id,
                                                              std::move(d.payload), d.saved_at});
        bool more = false;
        if (!r.next_element('}', more)) return false;
        if (!more) break;
      }
    }
    r.leave();
    return r.finish();
  };
  if (!parse()) return std::unexpected(r.error());
  return out;
}

std::string serialize_pim_drafts(const PimDraftMap& drafts) {
  json::Writer w;
  w.begin_object();
  for (const auto& [key, d] : drafts) {
    // Draft keys are arbitrary text and need escaping, unlike the fixed member names below.
    w.key_escaped(key);
    w.begin_object();
    w.key("key");
    w.string(d.key);
    w.key("kind");
    json::write(w, d.kind);
    w.key("account_id");
    json::write(w, d.account_id);
    w.key("payload");
    w.string(d.payload);
    w.key("saved_at");
    w.integer(d.saved_at);
    w.end_object();
  }
  w.end_object();
  return w.take();
}

std::vector<model::PimDraft> collect_pim_drafts(const PimDraftMap& drafts) {
  std::vector<model::PimDraft> out;
  out.reserve(drafts.size());
  for (const auto& [key, d] : drafts) out.push_back(d);
  return out;
}

model::Result<void> update_pim_drafts(store::Store& local, std::function<void(PimDraftMap&)> change) {
  return local.write(store::WriteQueue::Foreground, false,
                     [change = std::move(change)](store::Connection& c) -> model::Result<void> {
                       // Two levels of result: the outer one fails when the read fails, the inner
                       // one is empty when the key has no value yet.
                       auto text = store::kv_get_job(c, kPimDraftsKey);
                       if (!text) return std::unexpected(std::move(text.error()));
                       PimDraftMap drafts;
                       if (*text) {
                         if (auto stored = parse_pim_drafts(**text)) drafts = std::move(*stored);
                       }
                       // Runs on an empty map as well, so the first save needs no special case.
                       change(drafts);
                       return store::kv_set_job(c, kPimDraftsKey, serialize_pim_drafts(drafts));
                     });
}

model::Result<PimDraftMap> load_pim_drafts(store::Store& local) {
  auto text = store::kv_get(local, kPimDraftsKey);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return PimDraftMap{};
  auto drafts = parse_pim_drafts(**text);
  if (!drafts) return PimDraftMap{};
  return std::move(*drafts);
}

}  // namespace morvane::engine
