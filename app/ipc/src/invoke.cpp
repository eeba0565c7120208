/*
 * Turns plain text into escaped JSON string text with the model's writer.
 */
#include "morvane/ipc/invoke.hpp"

#include "morvane/model/json.hpp"

namespace morvane::ipc {

std::string json_string(std::string_view s) {
  std::string out;
  model::json::Writer::append_escaped(out, s);
  return out;
}

}  // namespace morvane::ipc
