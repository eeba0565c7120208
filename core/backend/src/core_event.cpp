/*
 * Turns an event into one flat JSON object: the type name comes from a table indexed by the
 * variant's index, and the members follow from the held record's field list. to_json reaches
 * Codec::write through the model's serialiser.
 */
#include "morvane/backend/core_event.hpp"

#include <array>
#include <tuple>
#include <type_traits>

#include "morvane/model/error_json.hpp"

namespace morvane::backend {

namespace {

// Indexed by the variant's index.
constexpr std::array<std::string_view, std::variant_size_v<CoreEvent>> kTypes = {
    "sync_progress",  "mail_new",       "folder_changed", "folders_changed", "search_batch",
    "fetch_progress", "outbox_changed", "draft_conflict", "account_state",   "error",
};

template <class T>
void write_members(model::json::Writer& w, const T& rec) {
  // AppError is written by hand, with its kind as a name.
  if constexpr (std::is_same_v<T, model::AppError>) {
    w.key("kind");
    w.string(model::json_name(rec.kind));
    w.key("message");
    w.string(rec.message);
  } else {
    // The comma fold runs left to right, so OutboxChanged{5, 2} gives "account_id":5 and then
    // "pending":2.
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key),
            model::json::Codec<typename std::remove_cvref_t<decltype(f)>::Member>::write(w, rec.*(f.member))),
           ...);
        },
        model::Describe<T>::fields);
  }
}

}  // namespace

// kTypes must keep the variant's order; a forgotten last name would still compile and read as
// empty.
std::string_view event_type(const CoreEvent& ev) { return kTypes[ev.index()]; }

std::string to_json(const CoreEvent& ev) { return model::json::to_string(ev); }

}  // namespace morvane::backend

namespace morvane::model::json {

void Codec<backend::CoreEvent>::write(Writer& w, const backend::CoreEvent& ev) {
  w.begin_object();
  w.key("type");
  w.string(backend::event_type(ev));
  std::visit([&](const auto& rec) { backend::write_members(w, rec); }, ev);
  w.end_object();
}

}  // namespace morvane::model::json
