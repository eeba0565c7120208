/*
 * Turns the queue of local flag changes and deletions into JSON text and back, and keeps that text
 * under one key of the account store. The outer array and the single-key object around each entry
 * are read by hand; the fields inside go through the record codec, which the Describe
 * specialisations teach the two types. Appending and removing each parse the stored text, edit the
 * list and write it back inside one write job on one connection. Replacing the queue writes
 * without looking at the old text, so it must not be used to add or drop single entries.
 */
#include "activesync/pending_ops.hpp"

#include <utility>

#include "morvane/store/folders.hpp"

#include "record_utils.hpp"

namespace morvane::model {

// The variants' fields read through the record codec; the names make its error texts
// "struct variant PendingOp::Flags" and "… with 4 elements".
template <>
struct Describe<engine::PendingFlags> {
  static constexpr std::string_view name = "variant PendingOp::Flags";
  // The order of this tuple is the order in which the array form is read, and the names are the
  // keys in stored text. Changing either changes what queues already on disk mean.
  static constexpr auto fields = std::tuple{
      field("folder", &engine::PendingFlags::folder),
      field("server_id", &engine::PendingFlags::server_id),
      field("read", &engine::PendingFlags::read),
      field("flagged", &engine::PendingFlags::flagged),
  };
};

template <>
struct Describe<engine::PendingDelete> {
  static constexpr std::string_view name = "variant PendingOp::Delete";
  static constexpr auto fields = std::tuple{
      field("folder", &engine::PendingDelete::folder),
      field("server_id", &engine::PendingDelete::server_id),
  };
};

}  // namespace morvane::model

namespace morvane::engine {
namespace {

namespace json = model::json;

constexpr std::string_view kVariantNames[] = {"Flags", "Delete"};

template <class V>
bool read_variant_body(json::TextReader& r, PendingOp& out) {
  // Read into a local first, so a body that fails halfway leaves `out` as it was.
  V v;
  if (!json::Codec<V>::read(r, v)) return false;
  out = std::move(v);
  return true;
}

// One element: {"Flags": …} or {"Delete": …}.
bool read_op(json::TextReader& r, PendingOp& out) {
  const char c = r.peek();
  if (c == '"') {
    // A bare variant name is a unit variant; both variants carry fields.
    std::string name;
    if (!r.read_string(name)) return false;
    if (name == "Flags") return r.fail(json::invalid_type("unit variant", "struct variant PendingOp::Flags"));
    if (name == "Delete") return r.fail(json::invalid_type("unit variant", "struct variant PendingOp::Delete"));
    return r.fail(json::unknown_variant(name, kVariantNames, 2));
  }
  if (c != '{') return r.fail_unexpected("variant identifier");
  if (!r.enter('{')) return false;
  std::string_view key;
  std::string scratch;
  // `{}` names no variant and gets the same error as an object with too many keys.
  if (r.peek() == '}') return r.fail(json::invalid_value("map", "map with a single key"));
  if (!r.read_key(key, scratch)) return false;
  bool ok;
  if (key == "Flags") {
    ok = r.expect_colon() && read_variant_body<PendingFlags>(r, out);
  } else if (key == "Delete") {
    ok = r.expect_colon() && read_variant_body<PendingDelete>(r, out);
  } else {
    return r.fail(json::unknown_variant(key, kVariantNames, 2));
  }
  if (!ok) return false;
  // One entry is one operation: in {"Flags":{…},"Delete":{…}} the comma after the first body lands
  // here and fails the parse, so the second operation is not silently dropped.
  if (r.peek() != '}') return r.fail(json::invalid_value("map", "map with a single key"));
  r.advance();
  r.leave();
  return true;
}

}  // namespace

std::int64_t pending_op_folder(const PendingOp& op) {
  // Needs no branch because both alternatives have a `folder` member; an alternative without one
  // would not compile.
  return std::visit([](const auto& v) { return v.folder; }, op);
}

std::string write_pending_ops(std::span<const PendingOp> ops) {
  json::Writer w;
  w.begin_array();
  for (const auto& op : ops) {
    w.begin_object();
    if (const auto* f = std::get_if<PendingFlags>(&op)) {
      w.key("Flags");
      json::write(w, *f);
    } else {
      // Not Flags means Delete while the variant has two alternatives. With a third, std::get
      // would throw here.
      w.key("Delete");
      json::write(w, std::get<PendingDelete>(op));
    }
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::expected<std::vector<PendingOp>, json::Error> parse_pending_ops(std::string_view text) {
  json::TextReader r(text);
  std::vector<PendingOp> out;
  auto parse = [&] {
    if (r.peek() != '[') return r.fail_unexpected("a sequence");
    if (!r.enter('[')) return false;
    // The empty queue is taken apart first, since read_op would report the closing bracket as a
    // missing variant.
    if (r.peek() == ']') {
      r.advance();
    } else {
      for (;;) {
        PendingOp op;
        if (!read_op(r, op)) return false;
        out.push_back(std::move(op));
        bool more = false;
        if (!r.next_element(']', more)) return false;
        if (!more) break;
      }
    }
    r.leave();
    return r.finish();
  };
  // Entries read before the error are dropped with `out`: a text counts whole or not at all.
  if (!parse()) return std::unexpected(r.error());
  return out;
}

std::vector<PendingOp> load_pending_ops(store::Store& store) {
  auto text = store::kv_get(store, kPendingOpsKey);
  // The outer test is a failed read, the inner one a key that was never written.
  if (!text || !*text) return {};
  auto ops = parse_pending_ops(**text);
  if (!ops) return {};
  return std::move(*ops);
}

model::Result<void> save_pending_ops(store::Store& store, std::span<const PendingOp> ops) {
  return store::kv_set(store, std::string(kPendingOpsKey), write_pending_ops(ops));
}

model::Result<void> queue_pending_ops(store::Store& store, std::vector<PendingOp> ops) {
  if (ops.empty()) return {};
  return store.write(store::WriteQueue::Foreground, false,
                     [ops = std::move(ops)](store::Connection& c) -> model::Result<void> {
                       auto text = store::kv_get_job(c, kPendingOpsKey);
                       // A failed read must end the job. Going on with an empty queue would
                       // overwrite operations that are still waiting.
                       if (!text) return std::unexpected(std::move(text.error()));
                       std::vector<PendingOp> queue;
                       if (*text) {
                         if (auto stored = parse_pending_ops(**text)) queue = std::move(*stored);
                       }
                       queue.insert(queue.end(), ops.begin(), ops.end());
                       return store::kv_set_job(c, kPendingOpsKey, write_pending_ops(queue));
                     });
}

model::Result<void> remove_sent_pending_ops(store::Store& store, std::vector<PendingOp> sent) {
  return store.write(store::WriteQueue::Foreground, false,
                     [sent = std::move(sent)](store::Connection& c) -> model::Result<void> {
                       auto text = store::kv_get_job(c, kPendingOpsKey);
                       if (!text) return std::unexpected(std::move(text.error()));
                       if (!*text) return {};
                       auto queue = parse_pending_ops(**text);
                       if (!queue) return {};  // leave a damaged text for the next append
                       const std::size_t before = queue->size();
                       // Matching is by value, not by position. If read=true was sent for a
                       // message and read=false was queued meanwhile, the newer entry differs and
                       // stays for the next synchronisation.
                       retain_pending_ops<PendingOp>(*queue, sent);
                       // The same size means nothing matched, so the write is spared.
                       if (queue->size() == before) return {};
                       return store::kv_set_job(c, kPendingOpsKey, write_pending_ops(*queue));
                     });
}

}  // namespace morvane::engine
