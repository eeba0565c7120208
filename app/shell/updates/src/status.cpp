/*
 * Turns the update state into what the user interface is told, and decides whether updates run at
 * all. status_of flattens the state variant into a plain UpdateStatus, whose serialize gives the
 * JSON text. Failures become short sentences through update_error_text, and resolve_update_mode
 * weighs an endpoint override, the run mode and the key to yield either "on" or a reason for being
 * off.
 */
#include "morvane/updates/status.hpp"

#include <fmt/format.h>

#include "morvane/model/utf8.hpp"

namespace morvane::updates {

namespace {

// Merges several lambdas into one callable, so std::visit picks the handler by overload
// resolution.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view UpdateState::json_name() const {
  // Indexed by the variant's alternative number, so the names must stay in the order in which the
  // alternatives are declared.
  static constexpr std::string_view kNames[] = {"disabled", "idle",      "checking",
                                                "up_to_date", "downloading", "ready",
                                                "available", "failed",    "installing"};
  return kNames[value.index()];
}

std::optional<std::string> UpdateState::begin_install() {
  auto* ready = std::get_if<state::Ready>(&value);
  // In another state nothing changes, so of two calls in a row the second gets nullopt.
  if (!ready) return std::nullopt;
  // `ready` points into `value`, so the version must be moved out before the assignment below
  // destroys it.
  std::string version = std::move(ready->version);
  value = state::Installing{version};
  return version;
}

std::string UpdateStatus::serialize() const { return model::json::to_string(*this); }

UpdateStatus status_of(const UpdateState& st, std::string_view current_version,
                       std::optional<std::int64_t> checked_at, bool later, bool self_update) {
  UpdateStatus s;
  s.state = std::string(st.json_name());
  s.current_version = std::string(current_version);
  // States without a version or reason match the generic lambda and leave those fields unset.
  std::visit(Overload{
                 [&](const state::Disabled& d) { s.reason = d.reason; },
                 [&](const state::Failed& f) { s.reason = f.reason; },
                 [&](const state::Downloading& d) { s.version = d.version; },
                 [&](const state::Available& a) { s.version = a.version; },
                 [&](const state::Installing& i) { s.version = i.version; },
                 [&](const state::Ready& r) {
                   s.version = r.version;
                   s.notes = r.notes;
                 },
                 [](const auto&) {},
             },
             st.value);
  s.checked_at = checked_at;
  s.later = later;
  s.self_update = self_update;
  return s;
}

std::string cut_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Stepping by whole code points keeps the cut from splitting a multi-byte character; text
  // shorter than n is returned whole.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) model::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

std::string update_error_text(const UpdateFailure& f) {
  using K = UpdateFailure::Kind;
  switch (f.kind) {
    case K::Feed:
      return "the update feed could not be read";
    case K::Http:
      if (f.timed_out) return "the update server did not answer in time";
      if (f.no_connection) return "no connection to the update server";
      if (f.status) return fmt::format("the update server answered {}", *f.status);
      return "the update server could not be reached";
    case K::Platform:
      return "no update for this platform in the feed";
    case K::Signature:
      return "the update's signature did not verify";
    case K::Other:
      break;
  }
  return cut_scalars(f.text, 160);
}

namespace {

std::string_view trim_unicode(std::string_view s) {
  // Leading white space.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!model::is_unicode_space(model::next_code_point(s, next))) break;
    start = next;
  }
  s.remove_prefix(start);
  // Trailing: find the end of the last non-space scalar.
  std::size_t pos = 0, end = 0;
  // Decoding runs forward, remembering where the last non-space ended: "ab c " gives 4. All-space
  // text is already empty here and yields an empty view.
  while (pos < s.size()) {
    const char32_t c = model::next_code_point(s, pos);
    if (!model::is_unicode_space(c)) end = pos;
  }
  return s.substr(0, end);
}

}  // namespace

UpdateMode resolve_update_mode(bool development_build, bool test_mode, bool demo_backend,
                               std::optional<std::string_view> override_text, bool has_key) {
  UpdateMode m;
  if (override_text) {
    auto trimmed = trim_unicode(*override_text);
    // A blank override counts as unset, so the later rules still apply.
    if (!trimmed.empty()) m.endpoint_override = std::string(trimmed);
  }
  // An override with a key outranks test, demo and development mode; without a key, updates are
  // off whatever the mode.
  if (m.endpoint_override) {
    // Nothing could be verified without a key: no endpoint helps.
    if (has_key) {
      m.on = true;
      return m;
    }
    m.endpoint_override.reset();
    m.off_reason = std::string(kOffWithoutKey);
  } else if (test_mode) {
    m.off_reason = std::string(kOffInTests);
  } else if (demo_backend) {
    m.off_reason = std::string(kOffWithDemo);
  } else if (development_build) {
    m.off_reason = std::string(kOffInDevelopment);
  } else if (!has_key) {
    m.off_reason = std::string(kOffWithoutKey);
  } else {
    m.on = true;
  }
  return m;
}

}  // namespace morvane::updates
