// The Sync request of one collection and the reading of one collection of a Sync answer.
// Plain values; the request function that sends them lives with the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

// One AirSyncBase BodyPreference.
struct SyncBodyPreference {
  std::uint8_t body_type = 1;  // 1 plain text, 2 HTML, 3 RTF, 4 MIME
  std::optional<std::uint32_t> truncation_size;
  bool all_or_none = false;
  std::uint32_t preview = 0;  // 0: none; written capped at 255
};

struct SyncCommand {
  struct Add {
    std::string client_id;
    Element data;  // the ApplicationData element
  };
  struct Change {
    std::string server_id;
    Element data;
  };
  struct Delete {
    std::string server_id;
    // 16.x: removes one occurrence of a recurring series instead of the item.
    std::optional<std::string> instance_id = std::nullopt;
  };
  struct Fetch {
    std::string server_id;
  };
  std::variant<Add, Change, Delete, Fetch> value;
};

struct SyncRequest {
  std::string collection_id;
  std::string sync_key;  // "0" asks for a new sync relationship
  std::optional<std::string> class_name;  // kept for callers; never written
  std::uint32_t window_size = 0;          // written clamped to 1..512
  bool get_changes = false;
  bool deletes_as_moves = false;
  bool conversation_mode = false;
  std::optional<std::uint8_t> filter_type;
  std::vector<SyncBodyPreference> body_preferences;
  std::optional<std::uint8_t> mime_support;
  // 0 (no body text) to 8 (whole); some servers cut only by this, whatever the body preference.
  std::optional<std::uint8_t> mime_truncation;
  std::vector<SyncCommand> commands;

  // The AirSync Collection element of the request.
  Element to_element() const;
};

struct SyncItem {
  std::string server_id;
  Element data;  // an ApplicationData element (page 0, 0x1D)
  friend bool operator==(const SyncItem&, const SyncItem&) = default;
};

struct SyncAddResponse {
  std::string client_id;
  std::string server_id;
  std::uint32_t status = 1;
  friend bool operator==(const SyncAddResponse&, const SyncAddResponse&) = default;
};

struct SyncItemResponse {
  std::string server_id;
  std::uint32_t status = 1;
  friend bool operator==(const SyncItemResponse&, const SyncItemResponse&) = default;
};

struct SyncResponse {
  std::string collection_id;
  std::string sync_key;
  std::uint32_t status = 1;
  bool more_available = false;
  std::vector<SyncItem> adds;
  std::vector<SyncItem> changes;
  std::vector<std::string> deletes;
  std::vector<std::string> soft_deletes;
  std::vector<SyncAddResponse> add_responses;
  std::vector<SyncItemResponse> responses;
  std::vector<SyncItem> fetched;

  // From one Collection element of a Sync answer; missing parts take their defaults.
  static SyncResponse from_element(const Element& collection);
};

}  // namespace morvane::eas
