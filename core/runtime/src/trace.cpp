/*
 * Hands trace events to one process-wide sink after blotting secrets out of messages and field
 * values. trace() picks up the sink and does the blotting under a single mutex, then calls the
 * sink unlocked. trace_secret() and trace_credentials() add a secret's forms to sets that only
 * grow, so a secret has to be marked before the first event that may hold it. without_addresses()
 * stands apart: it keeps no state, and trace() does not call it.
 */
#include "morvane/runtime/trace.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <cstdint>
#include <set>
#include <vector>

namespace morvane::runtime {

namespace {

// Guards both the sink slot and the marked secrets. As a local static it is ready even when
// another static's constructor traces.
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

// Shared so that a trace in flight keeps the sink it started with.
std::shared_ptr<TraceSink>& sink_slot() {
  static std::shared_ptr<TraceSink> sink;
  return sink;
}

// The marked secrets, longest first so that a secret containing another is blotted out whole.
struct LongerFirst {
  bool operator()(const std::string& a, const std::string& b) const {
    // Comparing sizes alone would make the set treat two secrets of equal length as the same and
    // keep only one.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  }
};
struct Secrets {
  std::set<std::string, LongerFirst> blotted;  // replaced by kRedacted wherever they occur
  std::set<std::string, LongerFirst> short_;   // replaced only where they stand as a whole token
};
Secrets& secrets() {
  static Secrets s;
  return s;
}

void blot_named_values(std::string& text);

// Letters, digits and the bytes of non-ASCII characters: what a word is made of.
bool word_byte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

// With whole_tokens, an occurrence is replaced only where it is not part of a longer word: on
// each side where the secret starts or ends with a word character, the text must not go on
// with one.
void blot(std::string& text, const std::set<std::string, LongerFirst>& marked, bool whole_tokens) {
  for (const std::string& secret : marked) {
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      const std::size_t end = at + secret.size();
      // With "abc" marked as short, "abc1" stays whole but "abc-1" loses its abc, since '-' is not
      // a word byte. A side on which the secret itself has punctuation is not checked.
      const bool joined = whole_tokens && ((word_byte(secret.front()) && at > 0 && word_byte(text[at - 1])) ||
                                           (word_byte(secret.back()) && end < text.size() && word_byte(text[end])));
      if (joined) {
        // One byte only, as the next occurrence may overlap this one.
        ++at;
        continue;
      }
      text.replace(at, secret.size(), kRedacted);
      // Goes past the replacement, so the loop ends even if the secret occurs in kRedacted.
      at += kRedacted.size();
    }
  }
}

void blot_secrets(std::string& text, const Secrets& marked) {
  blot(text, marked.blotted, false);
  blot(text, marked.short_, true);
  blot_named_values(text);
}

// Changes bytes in place and keeps the length, so a position found in the copy is valid in the
// original. blot_named_values depends on that.
std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

constexpr std::string_view kCredentialWords[] = {"password", "passwd", "passphrase", "secret", "token",
                                                 "authorization", "cookie", "credential"};

// Field names whose values are credentials whatever they hold.
bool secret_field(std::string_view name) {
  // A word counts anywhere in the name and in any case: "X-Auth-Token" and "token_count" both have
  // their values hidden.
  const std::string lower = lower_ascii(name);
  for (std::string_view word : kCredentialWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// The values that a message gives under a credential's name ("password=...", "token: ...",
// "Authorization: Basic ..." to the end of its line) become kRedacted, whether or not they
// were marked.
void blot_named_values(std::string& text) {
  const std::string lower = lower_ascii(text);
  struct Cut {
    std::size_t from, to;
  };
  std::vector<Cut> cuts;
  for (std::string_view word : kCredentialWords) {
    for (std::size_t at = 0; (at = lower.find(word, at)) != std::string::npos; at += word.size()) {
      // In "token_id": "abc" the scan passes _id, the closing quote, the colon, the space and the
      // opening quote. The value abc then ends at the next quote.
      std::size_t i = at + word.size();
      while (i < lower.size() && name_char(lower[i])) ++i;
      if (i < lower.size() && (lower[i] == '"' || lower[i] == '\'')) ++i;
      while (i < lower.size() && lower[i] == ' ') ++i;
      // Without ':' or '=' the word is plain prose, as in "token expired".
      if (i >= lower.size() || (lower[i] != ':' && lower[i] != '=')) continue;
      ++i;
      while (i < lower.size() && (lower[i] == ' ' || lower[i] == '"' || lower[i] == '\'')) ++i;
      // The values of these headers hold spaces and semicolons themselves, so only a line end
      // stops them.
      const bool header = word == "authorization" || word == "cookie";
      std::size_t end = i;
      while (end < lower.size() && lower[end] != '\n' && lower[end] != '\r' &&
             (header || std::string_view(" \t&;,\"'").find(lower[end]) == std::string_view::npos))
        ++end;
      if (end > i) cuts.push_back({i, end});
    }
  }
  // Working from the back keeps the offsets of earlier cuts valid while the text changes length.
  std::ranges::sort(cuts, [](const Cut& a, const Cut& b) { return a.from > b.from; });
  std::size_t limit = std::string::npos;
  for (const Cut& c : cuts) {
    if (c.to > limit) continue;  // inside a value cut already
    text.replace(c.from, c.to - c.from, kRedacted);
    limit = c.from;
  }
}

// Counts UTF-8 characters by leaving out continuation bytes: "é" is two bytes but one character.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Works on bytes: "é" becomes %C3%A9. A space becomes '+' or %20, as URLs use both forms.
std::string percent_encoded(std::string_view text, bool plus_for_space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives a quote as &quot; for XML, otherwise as a backslash and the quote, as string literals have
// it. Control characters pass unchanged.
std::string escaped(std::string_view text, bool xml) {
  std::string out;
  for (char c : text) {
    if (xml) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
      }
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Three bytes give four characters, with '=' for missing ones: "Ma" is packed as 0x4D6100 and
// comes out as "TWE=".
std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Under the sink's lock.
void mark(std::string form, bool is_short) {
  // An empty form would match at every position of a text.
  if (form.empty()) return;
  (is_short ? secrets().short_ : secrets().blotted).insert(std::move(form));
}

}  // namespace

std::string_view trace_level_name(TraceLevel level) {
  switch (level) {
    case TraceLevel::Debug:
      return "debug";
    case TraceLevel::Info:
      return "info";
    case TraceLevel::Warn:
      return "warn";
    case TraceLevel::Error:
      return "error";
  }
  // Reached only by a value that is none of the cases above.
  return "info";
}

// Ignores case and blanks at the ends, so " WARNING\n" gives Warn. Unknown text gives nullopt,
// which leaves the default to the caller.
std::optional<TraceLevel> parse_trace_level(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "debug") return TraceLevel::Debug;
  if (lower == "info") return TraceLevel::Info;
  if (lower == "warn" || lower == "warning") return TraceLevel::Warn;
  if (lower == "error") return TraceLevel::Error;
  return std::nullopt;
}

TraceSink set_trace_sink(TraceSink sink) {
  // An empty function is stored as a null pointer, which lets trace() return before it does any
  // blotting.
  std::shared_ptr<TraceSink> next = sink ? std::make_shared<TraceSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  auto prev = std::exchange(sink_slot(), std::move(next));
  // Copied rather than moved out, as a trace in flight may still be calling this object.
  return prev ? *prev : TraceSink();
}

void trace_secret(std::string_view secret) {
  if (secret.empty()) return;
  // The secret's own length decides for all its forms. A short one that grows by encoding is still
  // matched only as a whole token.
  const bool is_short = characters(secret) < kShortSecret;
  std::lock_guard lock(sink_mutex());
  // Forms that turn out equal are kept once, as these are sets.
  mark(std::string(secret), is_short);
  mark(percent_encoded(secret, false), is_short);
  mark(percent_encoded(secret, true), is_short);
  mark(escaped(secret, true), is_short);
  mark(escaped(secret, false), is_short);
}

void trace_credentials(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  trace_secret(password);
  std::string basic = std::string(user) + ":" + std::string(password);
  // The SASL PLAIN layout with no separate authorization identity: NUL, user, NUL, password. The
  // pair above is the one HTTP Basic encodes.
  std::string plain = std::string(1, '\0') + std::string(user) + std::string(1, '\0') + std::string(password);
  // Locked only now, because trace_secret takes the same mutex, which is not recursive.
  std::lock_guard lock(sink_mutex());
  // Long enough to be blotted out: no pattern of blots says anything about the password.
  mark(base64(basic), false);
  mark(base64(plain), false);
}

// Widens each '@' to the left over local-part characters and to the right over domain characters,
// and replaces the whole span. An '@' with nothing on one side, as in "a @ b", is left as it is.
std::string without_addresses(std::string_view text) {
  const auto local_char = [](char c) {
    return word_byte(c) || std::string_view("._%+-").find(c) != std::string_view::npos;
  };
  const auto domain_char = [](char c) { return word_byte(c) || c == '-' || c == '.'; };
  std::string out;
  std::size_t done = 0;  // text before this is in out
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t from = at;
    while (from > done && local_char(text[from - 1])) --from;
    std::size_t to = at + 1;
    while (to < text.size() && domain_char(text[to])) ++to;
    while (to > at + 1 && (text[to - 1] == '.' || text[to - 1] == '-')) --to;  // the sentence's full stop
    if (from == at || to == at + 1) continue;
    out.append(text.substr(done, from - done));
    out += kRedacted;
    done = to;
    // The search resumes at at + 1, which is to.
    at = to - 1;
  }
  out.append(text.substr(done));
  return out;
}

void trace(TraceLevel level, std::string_view target, std::string message,
           std::vector<std::pair<std::string, std::string>> fields) {
  // Held by this copy while the sink runs unlocked, so set_trace_sink may swap the slot meanwhile
  // and a sink may itself trace without a deadlock. Threads that trace together may therefore be
  // in the sink at the same time.
  std::shared_ptr<TraceSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
    if (!sink) return;
    const Secrets& marked = secrets();
    blot_secrets(message, marked);
    for (auto& [name, value] : fields) {
      // The name alone decides, so even an empty value is replaced.
      if (secret_field(name)) {
        value = kRedacted;
      } else {
        blot_secrets(value, marked);
      }
    }
  }
  (*sink)(TraceEvent{level, std::string(target), std::move(message), std::move(fields)});
}

}  // namespace morvane::runtime
