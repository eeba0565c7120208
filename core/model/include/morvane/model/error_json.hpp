// The JSON form of AppError and ErrorKind (written only).
#pragma once

#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"

namespace morvane::model::json {

template <>
struct Codec<ErrorKind> {
  static void write(Writer& w, ErrorKind k) { w.string(json_name(k)); }
};

template <>
struct Codec<AppError> {
  static void write(Writer& w, const AppError& e) {
    w.begin_object();
    w.key("kind");
    w.string(json_name(e.kind));
    w.key("message");
    w.string(e.message);
    w.end_object();
  }
};

}  // namespace morvane::model::json
