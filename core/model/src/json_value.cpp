// In-memory JSON values through the writer and the text reader.
#include "morvane/model/json.hpp"

#include "json_number.hpp"

namespace morvane::model::json {

// Walks the value depth first, calling itself for array elements and object members, so nesting in
// the value becomes nesting of begin and end calls on the writer. Signed and unsigned integers
// take separate branches, so 18446744073709551615 never has to pass through a signed type. Kinds
// with no JSON text of their own, such as binary, end in the default branch and become null.
void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: w.null(); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: w.integer(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: w.raw(format_double(v.get<double>())); break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : v) write(w, e);
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key_escaped(it.key());
        write(w, it.value());
      }
      w.end_object();
      break;
    default: w.null(); break;
  }
}

// Picks the branch from the next byte alone and recurses for nested values. On a false return
// `out` may already hold a half-filled array or object, or a null, so callers must discard it.
bool Codec<Value>::read(TextReader& r, Value& out) {
  char c = r.peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return r.read_null();
    case '[': {
      if (!r.enter('[')) return false;
      out = Value::array();
      // The empty array is handled apart because the loop starts by reading an element, and a
      // closing bracket is not one.
      if (r.peek() == ']') {
        r.advance();
      } else {
        for (;;) {
          Value e;
          if (!read(r, e)) return false;
          out.push_back(std::move(e));
          bool more = false;
          if (!r.next_element(']', more)) return false;
          if (!more) break;
        }
      }
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter('{')) return false;
      out = Value::object();
      if (r.peek() == '}') {
        r.advance();
      } else {
        std::string scratch;
        for (;;) {
          std::string_view key;
          if (!r.read_key(key, scratch)) return false;
          // The key gets its own storage before the reader moves on, so it does not depend on how
          // long the view or `scratch` stays unchanged.
          std::string k(key);
          if (!r.expect_colon()) return false;
          Value e;
          if (!read(r, e)) return false;
          out[k] = std::move(e);  // a repeated key keeps the last value
          bool more = false;
          if (!r.next_element('}', more)) return false;
          if (!more) break;
        }
      }
      r.leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n)) return false;
        if (n.kind == Number::Float)
          out = n.f;
        else if (n.kind == Number::Signed)
          out = n.i;
        else
          out = n.u;
        return true;
      }
      return r.skip_value();  // reports the right error
  }
}

std::expected<Value, Error> parse_value(std::string_view text) { return from_text<Value>(text); }

}  // namespace morvane::model::json
