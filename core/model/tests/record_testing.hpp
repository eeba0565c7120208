// Test helpers for records declared with Describe<T>: a random filler that walks the declaration,
// an array-form writer, and round-trip checks over both read paths.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/json.hpp"

namespace morvane::model::testing {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  std::uint64_t next() { return g_(); }
  std::uint64_t below(std::uint64_t n) { return n ? g_() % n : 0; }
  bool coin() { return g_() & 1; }

  template <std::integral I>
  I integer() {
    using L = std::numeric_limits<I>;
    switch (below(6)) {
      case 0: return L::min();
      case 1: return L::max();
      case 2: return I{0};
      case 3: return static_cast<I>(below(100));
      default: return static_cast<I>(g_());
    }
  }

  // Valid UTF-8 with characters that need escapes, '/', and multi-byte characters.
  std::string text() {
    static constexpr std::string_view pieces[] = {"a", "Z", "7", " ", "\"", "\\", "/", "\n", "\t",
                                                  "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                                                  "\xf0\x9f\x98\x80", "<div>", "cid:"};
    std::string s;
    auto n = below(9);
    for (std::uint64_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

 private:
  std::mt19937_64 g_;
};

template <class T>
void fill(Rng& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.coin();
  } else if constexpr (std::is_integral_v<T>) {
    v = r.integer<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.text();
  } else if constexpr (json::is_optional<T>::value) {
    if (r.below(3) == 0) {
      v.reset();
    } else {
      v.emplace();
      fill(r, *v);
    }
  } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
    v.assign(r.below(4), false);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = r.coin();
  } else if constexpr (is_vector<T>::value) {
    v.clear();
    v.resize(r.below(4));
    for (auto& e : v) fill(r, e);
  } else if constexpr (json::Enum<T>) {
    v = static_cast<T>(r.below(std::size(Describe<T>::names)));
  } else if constexpr (json::Record<T>) {
    std::apply([&](const auto&... f) { (fill(r, v.*(f.member)), ...); }, Describe<T>::fields);
  } else {
    static_assert(sizeof(T) == 0, "no random filler for this type");
  }
}

template <class T>
T random_record(Rng& r) {
  T v{};
  fill(r, v);
  return v;
}

// The first n fields of a record in the array form (nested records stay objects).
template <class T>
std::string array_text(const T& v, std::size_t n = json::field_count<T>) {
  json::Writer w;
  w.begin_array();
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) {
        (((i++ < n) ? (json::Codec<typename std::remove_cvref_t<decltype(f)>::Member>::write(
                           w, v.*(f.member)),
                       0)
                    : 0),
         ...);
      },
      Describe<T>::fields);
  w.end_array();
  return w.take();
}

// Reads `text` on both paths (our own value parser and nlohmann's) and checks the same record
// comes back.
template <class T>
void expect_reads_as(const std::string& text, const T& want) {
  auto t = json::from_text<T>(text);
  ASSERT_TRUE(t.has_value()) << text << "\n" << t.error().to_string();
  EXPECT_TRUE(*t == want) << "text path: " << text << "\nread back: " << json::to_string(*t);
  auto parsed = json::parse_value(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  auto v = json::from_value<T>(*parsed);
  ASSERT_TRUE(v.has_value()) << text << "\n" << v.error().message;
  EXPECT_TRUE(*v == want) << "value path: " << text << "\nread back: " << json::to_string(*v);
  auto peer = json::from_value<T>(json::Value::parse(text));
  ASSERT_TRUE(peer.has_value()) << text << "\n" << peer.error().message;
  EXPECT_TRUE(*peer == want) << "nlohmann value path: " << text;
}

// Write, then read on both paths in the object and the array form; the rewrite is identical.
template <class T>
void expect_round_trip(const T& v) {
  std::string text = json::to_string(v);
  expect_reads_as(text, v);
  expect_reads_as(array_text(v), v);
  auto back = json::from_text<T>(text);
  if (back) {
    EXPECT_EQ(json::to_string(*back), text);
  }
}

template <class T>
void round_trip_randomised(std::uint64_t seed, int rounds = 150) {
  Rng r(seed);
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE(std::string(Describe<T>::name) + " round " + std::to_string(i));
    expect_round_trip(random_record<T>(r));
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
}

// The failure text of reading `text` as T; the same on both paths unless `value_error` differs.
template <class T>
void expect_fails(const std::string& text, const std::string& error,
                  const std::string* value_error = nullptr) {
  auto t = json::from_text<T>(text);
  ASSERT_FALSE(t.has_value()) << "text path read " << text;
  EXPECT_EQ(t.error().message, error) << text;
  auto v = json::from_value<T>(json::Value::parse(text));
  ASSERT_FALSE(v.has_value()) << "value path read " << text;
  EXPECT_EQ(v.error().message, value_error ? *value_error : error) << text;
}

// The top-level keys of an object text, in order, joined by ','.
inline std::string keys_of(std::string_view text) {
  // (nlohmann sorts object keys, so the order is taken from the text itself.)
  std::string out;
  int depth = 0;
  bool in_str = false, esc = false, expecting_key = false;
  std::string cur;
  for (char c : text) {
    if (in_str) {
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
        if (expecting_key) {
          if (!out.empty()) out += ',';
          out += cur;
          expecting_key = false;
        }
        continue;
      }
      if (expecting_key) cur += c;
      continue;
    }
    if (c == '"') {
      in_str = true;
      cur.clear();
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      if (c == '{' && depth == 1) expecting_key = true;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      expecting_key = true;
    }
  }
  return out;
}

}  // namespace morvane::model::testing

namespace morvane::model::testing {

// Reads the first n fields of `full` in the array form: nullptr expects a read, else that
// invalid-length error on both paths.
template <class T>
void expect_array_prefix(const T& full, std::size_t n, const char* error) {
  std::string text = array_text(full, n);
  SCOPED_TRACE(text);
  if (!error) {
    auto t = json::from_text<T>(text);
    ASSERT_TRUE(t.has_value()) << t.error().to_string();
    auto v = json::from_value<T>(json::Value::parse(text));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_TRUE(*t == *v);
    return;
  }
  expect_fails<T>(text, error);
}

// One element more than the record has fields fails on both paths.
template <class T>
void expect_array_too_long(const T& full) {
  std::string text = array_text(full);
  text.insert(text.size() - 1, ",null");
  std::string value_error =
      json::invalid_length(json::field_count<T> + 1, "fewer elements in array");
  expect_fails<T>(text, "trailing characters", &value_error);
}

}  // namespace morvane::model::testing
