// Response lines of the command exchange and the typed values read from them. Plain values;
// the reader never fails on malformed input (it yields shorter lists, empty strings or atoms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace morvane::imap {

// One logical response line. An untagged line is stored without its "* "; each literal
// announcement is replaced by one 0x00 byte and the i-th 0x00 stands for literals[i].
struct ResponseLine {
  std::string line;
  std::vector<std::string> literals;
  friend bool operator==(const ResponseLine&, const ResponseLine&) = default;
};

// The tagged completion of the command in flight.
struct Completion {
  bool ok = false;
  std::string text;
  friend bool operator==(const Completion&, const Completion&) = default;
};

using ResponseItem = std::variant<ResponseLine, Completion>;

class ImapValue {
 public:
  enum class Kind : std::uint8_t { Atom, Str, Nil, List };

  static ImapValue atom(std::string text) { return ImapValue(Kind::Atom, std::move(text)); }
  static ImapValue str(std::string bytes) { return ImapValue(Kind::Str, std::move(bytes)); }
  static ImapValue nil() { return ImapValue(Kind::Nil, {}); }
  static ImapValue list(std::vector<ImapValue> items) {
    ImapValue v(Kind::List, {});
    v.items_ = std::move(items);
    return v;
  }

  Kind kind() const { return kind_; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_nil() const { return kind_ == Kind::Nil; }
  // The atom's text or the string's bytes (empty for NIL and lists).
  const std::string& raw() const { return text_; }
  // The list's items (empty for the other kinds).
  const std::vector<ImapValue>& items() const { return items_; }

  // Atom text, or string bytes as UTF-8 (invalid sequences replaced); none for NIL and lists.
  std::optional<std::string> as_text() const;
  // The text as a decimal with an optional leading '+'.
  std::optional<std::uint64_t> as_u64() const;

  friend bool operator==(const ImapValue&, const ImapValue&) = default;

 private:
  ImapValue(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::vector<ImapValue> items_;
};

// Lists nest at most this deep; a deeper list is skipped whole and read as an empty list,
// so a hostile line cannot exhaust the stack.
inline constexpr std::size_t kMaxValueDepth = 64;

struct ValueReader {
  std::string_view line;
  std::span<const std::string> literals;
  std::size_t pos = 0;
  std::size_t next_literal = 0;
  std::size_t depth = 0;
};

// One value at the reader's position; none at the end and at a ')' (which is consumed).
std::optional<ImapValue> read_value(ValueReader& reader);
std::vector<ImapValue> parse_values(const ResponseLine& line);

// Keys (ASCII upper-cased) paired with the value that follows; pairs whose key has no text
// are skipped, an odd last value is ignored. The references point into `values`.
std::vector<std::pair<std::string, const ImapValue*>> attribute_pairs(std::span<const ImapValue> values);

// The flags that do not begin with a backslash, in order.
std::vector<std::string> keyword_flags(std::span<const std::string> flags);

}  // namespace morvane::imap
