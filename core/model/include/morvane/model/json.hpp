// JSON forms of the model's records: one writer and two readers (from JSON text, and from an
// in-memory nlohmann::json value) that work from a single declaration per record, Describe<T>.
// Every function here is pure and safe to call from any thread.
//
// A record declares its fields once:
//
//   template <> struct Describe<Addr> {
//     static constexpr std::string_view name = "Addr";
//     static constexpr auto fields = std::tuple{field("name", &Addr::name),
//                                               field("email", &Addr::email)};
//   };
//
// A field without a default is required, unless its type is std::optional, which is absent when
// its key is missing from an object; in the array form both must be present. A field with a
// default (defaults_to_empty, defaults_to(v), defaults_by(fn)) takes it in both forms.
// An enumeration declares `names` (its values are 0..n-1 in that order).
// Types with a special form specialise Codec<T> instead.
#pragma once

#include <array>
#include <bitset>
#include <charconv>
#include <concepts>
#include <cstring>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::model {

template <class T>
struct Describe;

namespace json {

// ---------------------------------------------------------------------------------------------
// Field declarations

struct NoDefault {};
struct EmptyDefault {};
template <class V>
struct ValueDefault {
  V value;
};
template <class F>
struct FnDefault {
  F fn;
};

inline constexpr EmptyDefault defaults_to_empty{};
template <class V>
constexpr ValueDefault<V> defaults_to(V v) {
  return {v};
}
template <class F>
constexpr FnDefault<F> defaults_by(F f) {
  return {f};
}

template <class C, class M, class D>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  D def;
  static constexpr bool has_default = !std::is_same_v<D, NoDefault>;

  void apply_default(C& obj) const {
    if constexpr (std::is_same_v<D, EmptyDefault>) {
      obj.*member = M{};
    } else if constexpr (requires { def.value; }) {
      obj.*member = M(def.value);
    } else if constexpr (requires { def.fn(); }) {
      obj.*member = def.fn();
    }
  }
};

}  // namespace json

template <class C, class M>
constexpr auto field(std::string_view key, M C::*member) {
  return json::Field<C, M, json::NoDefault>{key, member, {}};
}
template <class C, class M, class D>
constexpr auto field(std::string_view key, M C::*member, D def) {
  return json::Field<C, M, D>{key, member, def};
}
using json::defaults_by;
using json::defaults_to;
using json::defaults_to_empty;

namespace json {

template <class T>
concept Record = requires {
  Describe<T>::name;
  Describe<T>::fields;
};
template <class T>
concept Enum = std::is_enum_v<T> && requires { Describe<T>::names; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---------------------------------------------------------------------------------------------
// Errors

// A reader's failure: the message, and on the text path the position of the fault.
struct Error {
  std::string message;
  std::size_t line = 0;  // 0: no position (value path)
  std::size_t column = 0;

  // The message, then " at line L column C" when the position is known.
  std::string to_string() const;
};

std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "string \"...\"" as the found-part of an error.
std::string describe_string(std::string_view s);
std::string describe_float(double d);

inline constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------------------------
// Writer

// Compact JSON text: no white space, every non-ASCII character as its own UTF-8 bytes.
class Writer {
 public:
  Writer() { out_.resize(kInitial); }

  void null() {
    prefix();
    put("null");
  }
  void boolean(bool b) {
    prefix();
    if (b)
      put("true");
    else
      put("false");
  }
  template <std::integral I>
  void integer(I v) {
    prefix();
    char* d = room(24);
    len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - out_.data());
  }
  void string(std::string_view s) {
    prefix();
    write_escaped(s);
  }
  // Text that is already JSON.
  void raw(std::string_view json) {
    prefix();
    put(json);
  }
  void begin_object() {
    prefix();
    put('{');
    first_ = true;
  }
  // Keys are the program's own constants (plain ASCII, nothing to escape).
  void key(std::string_view k) {
    char* d = room(k.size() + 4);
    if (!first_) *d++ = ',';
    first_ = false;
    *d++ = '"';
    std::memcpy(d, k.data(), k.size());
    d += k.size();
    *d++ = '"';
    *d++ = ':';
    len_ = static_cast<std::size_t>(d - out_.data());
    after_key_ = true;
  }
  // A key taken from data, escaped like any string.
  void key_escaped(std::string_view k) {
    if (!first_) put(',');
    first_ = false;
    write_escaped(k);
    put(':');
    after_key_ = true;
  }
  void end_object() {
    put('}');
    first_ = false;
  }
  void begin_array() {
    prefix();
    put('[');
    first_ = true;
  }
  void end_array() {
    put(']');
    first_ = false;
  }

  const std::string& str() const {
    out_.resize(len_);
    return out_;
  }
  std::string take() {
    out_.resize(len_);
    len_ = 0;
    return std::move(out_);
  }

  static void append_escaped(std::string& out, std::string_view s);

 private:
  static constexpr std::size_t kInitial = 128;
  struct Adopt {};
  // Continues writing at the end of `out`.
  Writer(Adopt, std::string&& out) : out_(std::move(out)), len_(out_.size()) {}

  void prefix() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) put(',');
    first_ = false;
  }
  // Space for n more bytes at the end of what is written; the pointer is valid until the next call.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) [[unlikely]]
      grow(n);
    return out_.data() + len_;
  }
  void grow(std::size_t n);
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(std::string_view s) {
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void write_escaped(std::string_view s);

  // Written bytes are [0, len_); the rest of the string is spare room (str() trims it).
  mutable std::string out_;
  std::size_t len_ = 0;
  bool first_ = true;
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------
// Text reader: a pull reader over JSON text. Functions return false on failure, with the error
// kept in the reader; the first failure wins.

struct Number {
  enum Kind { Signed, Unsigned, Float } kind = Unsigned;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  // Skips white space; the next character, or '\0' at the end.
  char peek() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++pos_;
    }
    return '\0';
  }
  bool at_end() { return peek() == '\0' && pos_ >= text_.size(); }
  void advance() { ++pos_; }

  // Fails at the current position (the last character looked at).
  bool fail(std::string message);
  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

  // Each expects the value to start at the next non-blank character.
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_null();
  // Object keys: points into the text when it holds no escapes, else into scratch.
  bool read_key(std::string_view& key, std::string& scratch);
  // Skips one well-formed value of any kind.
  bool skip_value();
  // Fails with the invalid-type error for the value ahead, told as "found".
  bool fail_unexpected(std::string_view expected);
  // Object and array structure.
  bool enter(char open);  // consumes '{' or '[' and counts the depth
  void leave() { --depth_; }
  bool expect_colon();
  // After an element: true with more=true on ',', more=false on the closing bracket.
  bool next_element(char close, bool& more);
  // Only white space may follow the top-level value.
  bool finish();

 private:
  bool parse_string_into(std::string* out, std::string_view* view, std::string& scratch);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------------------------------------
// Codecs

using Value = nlohmann::json;

template <class T, class = void>
struct Codec;

// Describes an in-memory value as the found-part of an invalid-type error.
std::string describe_value(const Value& v);

template <std::integral I>
constexpr std::string_view int_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

// Range check of a parsed number against I; the error text on failure.
template <std::integral I>
bool number_to_int(const Number& n, I& out, std::string& err) {
  constexpr auto name = int_name<I>();
  if (n.kind == Number::Float) {
    err = invalid_type(describe_float(n.f), name);
    return false;
  }
  if (n.kind == Number::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      err = invalid_value("integer `" + std::to_string(n.u) + "`", name);
      return false;
    }
    out = static_cast<I>(n.u);
    return true;
  }
  if constexpr (std::is_unsigned_v<I>) {
    err = invalid_value("integer `" + std::to_string(n.i) + "`", name);
    return false;
  } else {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      err = invalid_value("integer `" + std::to_string(n.i) + "`", name);
      return false;
    }
    out = static_cast<I>(n.i);
    return true;
  }
}

template <std::integral I>
  requires(!std::is_same_v<I, bool>)
struct Codec<I> {
  static void write(Writer& w, I v) { w.integer(v); }
  static bool read(TextReader& r, I& out) {
    char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) return r.fail_unexpected(int_name<I>());
    Number n;
    if (!r.read_number(n)) return false;
    std::string err;
    if (!number_to_int(n, out, err)) return r.fail(std::move(err));
    return true;
  }
  static bool read(const Value& v, I& out, std::string& err) {
    Number n;
    if (v.is_number_unsigned()) {
      n.kind = Number::Unsigned;
      n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
      n.kind = Number::Signed;
      n.i = v.get<std::int64_t>();
    } else if (v.is_number_float()) {
      n.kind = Number::Float;
      n.f = v.get<double>();
    } else {
      err = invalid_type(describe_value(v), int_name<I>());
      return false;
    }
    return number_to_int(n, out, err);
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(TextReader& r, bool& out) {
    char c = r.peek();
    if (c != 't' && c != 'f') return r.fail_unexpected("a boolean");
    return r.read_bool(out);
  }
  static bool read(const Value& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
      err = invalid_type(describe_value(v), "a boolean");
      return false;
    }
    out = v.get<bool>();
    return true;
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(TextReader& r, std::string& out) {
    if (r.peek() != '"') return r.fail_unexpected("a string");
    return r.read_string(out);
  }
  static bool read(const Value& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
      err = invalid_type(describe_value(v), "a string");
      return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
  static bool read(TextReader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool read(const Value& v, std::optional<T>& out, std::string& err) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(v, *out, err);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static bool read(TextReader& r, std::vector<T>& out) {
    out.clear();
    if (r.peek() != '[') return r.fail_unexpected("a sequence");
    if (!r.enter('[')) return false;
    if (r.peek() == ']') {
      r.advance();
      r.leave();
      return true;
    }
    for (;;) {
      if constexpr (std::is_same_v<T, bool>) {  // vector<bool> has no bool& to read into
        bool b = false;
        if (!Codec<bool>::read(r, b)) return false;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (!Codec<T>::read(r, out.back())) return false;
      }
      bool more = false;
      if (!r.next_element(']', more)) return false;
      if (!more) break;
    }
    r.leave();
    return true;
  }
  static bool read(const Value& v, std::vector<T>& out, std::string& err) {
    out.clear();
    if (!v.is_array()) {
      err = invalid_type(describe_value(v), "a sequence");
      return false;
    }
    out.reserve(v.size());
    for (const auto& e : v) {
      if constexpr (std::is_same_v<T, bool>) {
        bool b = false;
        if (!Codec<bool>::read(e, b, err)) return false;
        out.push_back(b);
      } else {
        out.emplace_back();
        if (!Codec<T>::read(e, out.back(), err)) return false;
      }
    }
    return true;
  }
};

// In-memory values pass through as they are (written compactly).
template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v);
  static bool read(TextReader& r, Value& out);
  static bool read(const Value& v, Value& out, std::string&) {
    out = v;
    return true;
  }
};

// ---- enumerations

template <Enum E>
struct Codec<E> {
  static constexpr auto& names = Describe<E>::names;
  static constexpr std::size_t count = std::size(Describe<E>::names);

  static std::string_view name_of(E e) {
    auto i = static_cast<std::size_t>(e);
    return i < count ? names[i] : std::string_view{};
  }
  static std::optional<E> from_name(std::string_view s) {
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
  }
  static std::string unknown(std::string_view s) { return unknown_variant(s, std::data(names), count); }

  static void write(Writer& w, E e) { w.string(name_of(e)); }

  static bool read(TextReader& r, E& out) {
    char c = r.peek();
    std::string s;
    if (c == '"') {
      if (!r.read_string(s)) return false;
      auto e = from_name(s);
      if (!e) return r.fail(unknown(s));
      out = *e;
      return true;
    }
    if (c == '{') {
      if (!r.enter('{')) return false;
      if (r.peek() != '"') return r.fail("expected value");
      if (!r.read_string(s)) return false;
      auto e = from_name(s);
      if (!e) return r.fail(unknown(s));
      if (!r.expect_colon()) return false;
      if (r.peek() != 'n') return r.fail_unexpected("unit");
      if (!r.read_null()) return false;
      if (r.peek() != '}') return r.fail("expected value");
      r.advance();
      r.leave();
      out = *e;
      return true;
    }
    return r.fail("expected value");
  }

  static bool read(const Value& v, E& out, std::string& err) {
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      auto e = from_name(s);
      if (!e) {
        err = unknown(s);
        return false;
      }
      out = *e;
      return true;
    }
    if (v.is_object()) {
      if (v.size() != 1) {
        err = invalid_value("map", "map with a single key");
        return false;
      }
      auto it = v.begin();
      auto e = from_name(it.key());
      if (!e) {
        err = unknown(it.key());
        return false;
      }
      if (!it.value().is_null()) {
        err = invalid_type(describe_value(it.value()), "unit");
        return false;
      }
      out = *e;
      return true;
    }
    err = invalid_type(describe_value(v), "string or map");
    return false;
  }
};

// The name of an enumeration value, and the value of a name (exact, case-sensitive).
template <Enum E>
std::string_view name_of(E e) {
  return Codec<E>::name_of(e);
}
template <Enum E>
std::optional<E> from_name(std::string_view s) {
  return Codec<E>::from_name(s);
}
// The value as an in-memory JSON string.
template <Enum E>
Value to_value(E e) {
  return Value(std::string(Codec<E>::name_of(e)));
}

// ---- records

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Describe<T>::fields)>>;

template <class T>
std::string record_expected() {
  return "struct " + std::string(Describe<T>::name);
}

template <class T>
std::string record_length_expected() {
  return record_expected<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

template <Record T>
struct RecordCodec {
  static constexpr auto& fields = Describe<T>::fields;
  static constexpr std::size_t N = field_count<T>;
  static constexpr auto keys = std::apply(
      [](const auto&... f) { return std::array<std::string_view, N>{f.key...}; }, fields);

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == key) return i;
    return N;
  }

  static void after_read(T& obj) {
    if constexpr (requires { Describe<T>::after_read(obj); }) Describe<T>::after_read(obj);
  }

  static void write(Writer& w, const T& obj) {
    w.begin_object();
    write_members(w, obj);
    w.end_object();
  }

  // The members alone, into an object the caller has opened (an event's members follow its tag).
  static void write_members(Writer& w, const T& obj) {
    std::apply(
        [&](const auto&... f) {
          ((w.key(f.key), Codec<typename std::remove_cvref_t<decltype(f)>::Member>::write(w, obj.*(f.member))),
           ...);
        },
        fields);
  }

  // Runs fn(field) for the field with runtime index i.
  template <class Fn>
  static bool with_field(std::size_t i, Fn&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool ok = true;
      ((i == I ? (ok = fn(std::get<I>(fields)), true) : false) || ...);
      return ok;
    }(std::make_index_sequence<N>{});
  }

  // Object form: fields not seen take their default, are absent, or fail as missing.
  static bool settle_object(T& obj, const std::bitset<N>& seen, std::string& err) {
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i]) continue;
      bool ok = with_field(i, [&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        if constexpr (std::remove_cvref_t<decltype(f)>::has_default) {
          f.apply_default(obj);
          return true;
        } else if constexpr (is_optional<M>::value) {
          (obj.*(f.member)).reset();
          return true;
        } else {
          err = missing_field(f.key);
          return false;
        }
      });
      if (!ok) return false;
    }
    return true;
  }

  // Array form that ended after `from` elements.
  static bool settle_array(T& obj, std::size_t from, std::string& err) {
    for (std::size_t i = from; i < N; ++i) {
      bool ok = with_field(i, [&](const auto& f) {
        if constexpr (std::remove_cvref_t<decltype(f)>::has_default) {
          f.apply_default(obj);
          return true;
        } else {
          err = invalid_length(i, record_length_expected<T>());
          return false;
        }
      });
      if (!ok) return false;
    }
    return true;
  }

  static bool read_field(TextReader& r, T& obj, std::size_t i) {
    return with_field(i, [&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      return Codec<M>::read(r, obj.*(f.member));
    });
  }

  static bool read_field(const Value& v, T& obj, std::size_t i, std::string& err) {
    return with_field(i, [&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      return Codec<M>::read(v, obj.*(f.member), err);
    });
  }

  static bool read(TextReader& r, T& obj) {
    char c = r.peek();
    if (c == '{') {
      if (!r.enter('{')) return false;
      std::bitset<N> seen;
      std::string scratch;
      if (r.peek() == '}') {
        r.advance();
      } else {
        for (;;) {
          std::string_view key;
          if (!r.read_key(key, scratch)) return false;
          std::size_t i = index_of(key);
          if (i < N && seen[i]) return r.fail(duplicate_field(key));
          if (!r.expect_colon()) return false;
          if (i == N) {
            if (!r.skip_value()) return false;
          } else {
            seen[i] = true;
            if (!read_field(r, obj, i)) return false;
          }
          bool more = false;
          if (!r.next_element('}', more)) return false;
          if (!more) break;
        }
      }
      r.leave();
      std::string err;
      if (!settle_object(obj, seen, err)) return r.fail(std::move(err));
      after_read(obj);
      return true;
    }
    if (c == '[') {
      if (!r.enter('[')) return false;
      std::size_t k = 0;
      if (r.peek() != ']') {
        for (;;) {
          if (k == N) return r.fail("trailing characters");
          if (!read_field(r, obj, k)) return false;
          ++k;
          bool more = false;
          if (!r.next_element(']', more)) return false;
          if (!more) break;
        }
      } else {
        r.advance();
      }
      r.leave();
      std::string err;
      if (!settle_array(obj, k, err)) return r.fail(std::move(err));
      after_read(obj);
      return true;
    }
    return r.fail_unexpected(record_expected<T>());
  }

  static bool read(const Value& v, T& obj, std::string& err) {
    if (v.is_object()) {
      std::bitset<N> seen;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::size_t i = index_of(it.key());
        if (i == N) continue;
        seen[i] = true;
        if (!read_field(it.value(), obj, i, err)) return false;
      }
      if (!settle_object(obj, seen, err)) return false;
      after_read(obj);
      return true;
    }
    if (v.is_array()) {
      if (v.size() > N) {
        err = invalid_length(v.size(), "fewer elements in array");
        return false;
      }
      for (std::size_t k = 0; k < v.size(); ++k)
        if (!read_field(v[k], obj, k, err)) return false;
      if (!settle_array(obj, v.size(), err)) return false;
      after_read(obj);
      return true;
    }
    err = invalid_type(describe_value(v), record_expected<T>());
    return false;
  }
};

template <Record T>
struct Codec<T> : RecordCodec<T> {};

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// A record's members into an object the caller has opened and will close.
template <Record T>
void write_members(Writer& w, const T& v) {
  RecordCodec<T>::write_members(w, v);
}

template <class T>
std::string to_string(const T& v) {
  Writer w;
  Codec<T>::write(w, v);
  return w.take();
}

// Reads one value of type T from the whole text (only white space may follow it).
template <class T>
std::expected<T, Error> from_text(std::string_view text) {
  TextReader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.finish()) return std::unexpected(r.error());
  return out;
}

template <class T>
std::expected<T, Error> from_value(const Value& v) {
  T out{};
  std::string err;
  if (!Codec<T>::read(v, out, err)) return std::unexpected(Error{std::move(err)});
  return out;
}

// Parses JSON text into an in-memory value, with the same nesting limit and error texts as the
// text reader.
std::expected<Value, Error> parse_value(std::string_view text);

}  // namespace json
}  // namespace morvane::model
