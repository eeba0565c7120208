// The updater's state machine as plain values: the nine states, the status record the pages see
// (and its JSON form), the failures a check can end in and the texts a user reads for them, and
// the choice whether updates are on at all. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "morvane/model/json.hpp"

namespace morvane::updates {

namespace state {
struct Disabled {
  std::string reason;
};
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Downloading {
  std::string version;
};
struct Ready {
  std::string version;
  std::optional<std::string> notes;
};
struct Available {
  std::string version;
};
struct Failed {
  std::string reason;
};
struct Installing {
  std::string version;
};
}  // namespace state

struct UpdateState {
  std::variant<state::Disabled, state::Idle, state::Checking, state::UpToDate, state::Downloading,
               state::Ready, state::Available, state::Failed, state::Installing>
      value = state::Idle{};

  template <class S>
  bool is() const {
    return std::holds_alternative<S>(value);
  }
  // "disabled", "idle", "checking", ...
  std::string_view json_name() const;
  // Ready becomes Installing with the same version (the notes are dropped), which is returned;
  // any other state is left alone. Called with the manager's lock held.
  std::optional<std::string> begin_install();
};

// The snapshot given to the pages; owns copies of all its texts.
struct UpdateStatus {
  std::string state;
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> reason;
  std::optional<std::int64_t> checked_at;  // ms since the epoch, UTC
  bool later = false;
  bool self_update = false;

  // One object, the keys in this order; the command answers and the event payload alike.
  std::string serialize() const;
  bool operator==(const UpdateStatus&) const = default;
};

// The status of a record with these fields.
UpdateStatus status_of(const UpdateState& state, std::string_view current_version,
                       std::optional<std::int64_t> checked_at, bool later, bool self_update);

// Why a check, download or install did not succeed, by the kinds the user texts tell apart.
struct UpdateFailure {
  enum class Kind : std::uint8_t {
    Feed,       // no readable release description
    Http,       // a request failed (see timed_out, no_connection, status)
    Platform,   // no entry for this platform in the description
    Signature,  // the signature did not verify, or names the wrong version or none
    Other,      // file errors, a refused endpoint, a download answered with an error status
  };
  Kind kind = Kind::Other;
  std::string text;  // the failure's own description (for the trace)
  bool timed_out = false;
  bool no_connection = false;
  std::optional<std::uint16_t> status;

  static UpdateFailure of(Kind kind, std::string text) {
    UpdateFailure f;
    f.kind = kind;
    f.text = std::move(text);
    return f;
  }
  static UpdateFailure feed(std::string text) { return of(Kind::Feed, std::move(text)); }
  static UpdateFailure platform(std::string text) { return of(Kind::Platform, std::move(text)); }
  static UpdateFailure signature(std::string text) { return of(Kind::Signature, std::move(text)); }
  static UpdateFailure other(std::string text) { return of(Kind::Other, std::move(text)); }
};

// The reason a user reads for the failure.
std::string update_error_text(const UpdateFailure& failure);

// The first `n` Unicode scalar values of UTF-8 text (a broken sequence counts as one).
std::string cut_scalars(std::string_view text, std::size_t n);

inline constexpr std::string_view kOffInTests = "Updates are off in test runs.";
inline constexpr std::string_view kOffWithDemo = "Updates are off with the demo backend.";
inline constexpr std::string_view kOffInDevelopment = "Updates are off in development builds.";
inline constexpr std::string_view kOffWithoutKey = "Updates are off: this build has no update key.";

// Updates on, with an override endpoint or the configured ones; or an off reason.
struct UpdateMode {
  bool on = false;
  std::optional<std::string> endpoint_override;  // trimmed, never blank
  std::string off_reason;
};

// The override first (a blank one counts as none), then test mode, the demo backend, a
// development build, and a build without an update key.
UpdateMode resolve_update_mode(bool development_build, bool test_mode, bool demo_backend,
                               std::optional<std::string_view> override_text, bool has_key);

}  // namespace morvane::updates

namespace morvane::model {
template <>
struct Describe<updates::UpdateStatus> {
  static constexpr std::string_view name = "UpdateStatus";
  static constexpr auto fields = std::tuple{
      field("state", &updates::UpdateStatus::state),
      field("current_version", &updates::UpdateStatus::current_version),
      field("version", &updates::UpdateStatus::version),
      field("notes", &updates::UpdateStatus::notes),
      field("reason", &updates::UpdateStatus::reason),
      field("checked_at", &updates::UpdateStatus::checked_at),
      field("later", &updates::UpdateStatus::later),
      field("self_update", &updates::UpdateStatus::self_update),
  };
};
}  // namespace morvane::model
