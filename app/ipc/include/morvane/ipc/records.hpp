// Records read from the in-memory JSON values of command arguments. The model's readers do the
// work; this adds the one ordering they leave open: an array form with too many elements reports
// a bad element among its first fields before the surplus. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "morvane/model/json.hpp"

namespace morvane::ipc {

// The record (or plain value) of type T, or the reader's error text (one line, no position).
template <class T>
std::expected<T, std::string> from_json_value(const model::json::Value& v) {
  namespace mj = model::json;
  if constexpr (mj::Record<T>) {
    constexpr std::size_t n = mj::field_count<T>;
    if (v.is_array() && v.size() > n) {
      T out{};
      std::string err;
      for (std::size_t k = 0; k < n; ++k)
        if (!mj::RecordCodec<T>::read_field(v[k], out, k, err))
          return std::unexpected(std::move(err));
      return std::unexpected(mj::invalid_length(v.size(), "fewer elements in array"));
    }
  }
  auto r = mj::from_value<T>(v);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace morvane::ipc
