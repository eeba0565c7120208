// The error texts of the JSON readers, in the forms the data model gives them.
#include "morvane/model/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "json_number.hpp"

namespace morvane::model::json {

// Builds the wording of JSON errors: one fixed phrase per kind of failure, and a description of
// the value that was found. The functions keep no state and return new strings; the describe
// functions supply the `found` text that invalid_type and invalid_value splice in. Floats go
// through format_double, so a number reads the same whether it came from parsed text or from a
// Value.
std::string Error::to_string() const {
  // The reader counts lines from 1, so 0 marks an error without a text position and the message
  // stands alone.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
// The wording follows n: one name gives expected `a`, two give expected `a` or `b`, three give
// expected one of `a`, `b`, `c`.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (n == 0) {
    out += "no variants";
  } else if (n == 1) {
    out += tick(names[0]);
  } else if (n == 2) {
    out += tick(names[0]) + " or " + tick(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += tick(names[i]);
    }
  }
  return out;
}
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_double(double d) {
  // Infinities and NaN must leave here, since their text has no exponent for the split below to
  // find.
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int point = exp + 1;  // digits before the decimal point
  // 0.0001 arrives as 1e-04: digits "1", point -3, so three zeros go between "0." and the digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // 18446744073709551616 arrives as 1.8446744073709552e+19: 17 digits and point 20, so three
    // zeros are padded on before ".0".
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_float(double d) { return "floating point `" + format_double(d) + "`"; }

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return describe_float(v.get<double>());
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unit";
  }
}

}  // namespace morvane::model::json
