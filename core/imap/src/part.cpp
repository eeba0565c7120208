// ImapClient::fetch_part: one MIME part streamed from its FETCH literal through the transfer
// decoder into a writer, without holding the literal.
#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "client_impl.hpp"
#include "text.hpp"

namespace morvane::imap {

using model::ErrorKind;

namespace {

constexpr std::size_t kPiece = 262144;

// Drops the connection unless the exchange reached a point where the stream is in step.
struct PartGuard {
  ImapClient::Impl& impl;
  bool done = false;
  ~PartGuard() {
    if (!done) impl.drop();
  }
};

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Reads the `n` bytes of a literal through the buffer in pieces of at most kPiece, handing
// each to `sink`; nothing of the literal is held.
asio::awaitable<Result<void>> read_literal(ImapClient::Impl& st, std::uint64_t n,
                                           const std::function<Result<void>(std::string_view)>& sink) {
  std::uint64_t remaining = n;
  while (remaining > 0) {
    if (st.begin == st.end) {
      boost::system::error_code ec;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPiece));
      auto [status, got] = co_await st.read_some(asio::buffer(st.buf.data(), want), st.deadline(), ec);
      st.begin = 0;
      st.end = got;
      if (auto e = read_failure(status, ec)) co_return model::fail(std::move(*e));
      if (status == ReadStatus::Eof && got == 0) co_return model::fail(imap_io_error("connection closed mid-literal"));
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, st.end - st.begin));
    const std::string_view piece(st.buf.data() + st.begin, take);
    st.begin += take;
    remaining -= take;
    if (auto r = sink(piece); !r) co_return model::fail(r.error());
  }
  co_return Result<void>{};
}

// The UID the FETCH line names before its first literal, if it names one there.
std::optional<std::uint64_t> uid_before_literal(std::string_view line) {
  const std::size_t body = line.find("BODY[");
  std::string_view head = line.substr(0, body);
  for (std::size_t at = head.find("UID "); at != std::string_view::npos; at = head.find("UID ", at + 1)) {
    if (at > 0 && head[at - 1] != '(' && head[at - 1] != ' ') continue;
    std::string_view digits = head.substr(at + 4);
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    if (auto n = detail::parse_unsigned(digits, UINT32_MAX)) return *n;
  }
  return std::nullopt;
}

// The section a part literal's announcement names: "BODY[<section>]" (an origin "<n>" after it
// allowed) right before the literal's "{n}".
std::optional<std::string_view> announced_section(std::string_view line) {
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, open);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (!head.empty() && head.back() == '>') {
    const std::size_t lt = head.rfind('<');
    if (lt == std::string_view::npos) return std::nullopt;
    head = head.substr(0, lt);
  }
  if (head.empty() || head.back() != ']') return std::nullopt;
  const std::size_t body = head.rfind("BODY[");
  if (body == std::string_view::npos) return std::nullopt;
  return head.substr(body + 5, head.size() - body - 6);
}

// The parts a FETCH line gives as quoted strings ("BODY[1] \"\"": servers send an empty part so),
// as (section, content) with the escapes undone. Quoted strings of other items are passed over
// whole, so text inside them is never taken for a part.
std::vector<std::pair<std::string_view, std::string>> quoted_sections(std::string_view line) {
  std::vector<std::pair<std::string_view, std::string>> out;
  // The content of the quoted string opening at `at`, and the index past its closing quote.
  const auto quoted = [&](std::size_t at) {
    std::string content;
    std::size_t i = at + 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      content.push_back(line[i]);
    }
    return std::pair{std::move(content), i + 1};
  };
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '"') {
      i = quoted(i).second;
      continue;
    }
    if (line.substr(i, 5) != "BODY[" || (i > 0 && line[i - 1] != ' ' && line[i - 1] != '(')) {
      ++i;
      continue;
    }
    const std::size_t close = line.find(']', i + 5);
    if (close == std::string_view::npos) break;
    const std::string_view section = line.substr(i + 5, close - i - 5);
    std::size_t k = close + 1;
    if (k < line.size() && line[k] == '<') k = std::min(line.find('>', k), line.size() - 1) + 1;
    if (k < line.size() && line[k] == ' ') ++k;
    if (k < line.size() && line[k] == '"') {
      auto [content, next] = quoted(k);
      out.emplace_back(section, std::move(content));
      i = next;
    } else {
      i = k;
    }
  }
  return out;
}

bool same_section(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A part's whole content through its transfer decoder into its writer, flushed; the bytes
// written. `out` is scratch space.
Result<std::uint64_t> write_decoded(const ImapClient::PartRequest& part, std::string_view content, std::string& out) {
  auto decoder = TransferDecoder::make(part.encoding);
  decoder.push(content, out);
  decoder.finish(out);
  const std::uint64_t count = out.size();
  if (!out.empty()) {
    if (auto w = part.writer->write(out); !w) return model::fail(imap_io_error(w.error().message));
    out.clear();
  }
  if (auto f = part.writer->flush(); !f) return model::fail(imap_io_error(f.error().message));
  return count;
}

}  // namespace

asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> ImapClient::fetch_parts(
    std::uint32_t uid, std::vector<PartRequest> parts) {
  return fetch_sections(uid, std::move(parts), {});
}

asio::awaitable<Result<std::uint64_t>> ImapClient::fetch_part(std::uint32_t uid, std::string section,
                                                              std::string encoding, PartWriter& writer,
                                                              std::function<void(std::uint64_t)> progress) {
  std::vector<PartRequest> one{{std::move(section), std::move(encoding), &writer}};
  auto r = co_await fetch_sections(uid, std::move(one), std::move(progress));
  if (!r) co_return model::fail(std::move(r.error()));
  if (!r->front()) co_return model::fail(model::AppError::not_found("message part not on the server"));
  co_return *r->front();
}

asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> ImapClient::fetch_sections(
    std::uint32_t uid, std::vector<PartRequest> parts, std::function<void(std::uint64_t)> progress) {
  if (parts.empty() || parts.size() > kMaxPartsPerFetch) co_return model::fail(model::AppError::invalid("part count"));
  std::string items;
  for (const auto& p : parts) items += fmt::format(" BODY.PEEK[{}]", p.section);
  auto tag = co_await send(fmt::format("UID FETCH {} (UID{})", uid, items));
  if (!tag) co_return model::fail(tag.error());
  Impl& st = *impl_;
  PartGuard guard{st};
  const std::string prefix = *tag + " ";
  std::vector<std::optional<std::uint64_t>> written(parts.size());
  // True while the line read next goes on after a literal of the same response line.
  bool continued = false;
  // Whether the response line being read is about `uid` (it named it before its first literal).
  bool ours = false;
  std::string out;
  out.reserve(kPiece);

  while (true) {
    auto physical = co_await st.read_line(false);
    if (!physical) co_return model::fail(physical.error());
    const std::string text = detail::utf8_lossy(*physical);
    const std::string_view line = trim_end(text);
    if (!continued && line.starts_with(prefix)) {
      const std::string_view rest = line.substr(prefix.size());
      guard.done = true;
      if (rest.size() < 2 || !rest.starts_with("OK")) co_return model::fail(imap_error(rest));
      co_return written;
    }
    if (!continued) ours = uid_before_literal(line) == uid;
    const auto ann = literal_announcement(line);
    if (ours) {
      for (auto& [section, content] : quoted_sections(line)) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
          if (written[i] || !same_section(parts[i].section, section)) continue;
          auto count = write_decoded(parts[i], content, out);
          if (!count) co_return model::fail(std::move(count.error()));
          written[i] = *count;
          break;
        }
      }
    }
    // Only the answer for the asked UID, and each asked part once: a leftover line of another
    // message, or any other literal, is read past, so its bytes are never taken for a part or
    // for lines.
    std::optional<std::size_t> which;
    if (ours && line.ends_with('}') && line.rfind('{') != std::string_view::npos) {
      if (auto section = announced_section(line)) {
        for (std::size_t i = 0; i < parts.size(); ++i)
          if (!written[i] && same_section(parts[i].section, *section)) {
            which = i;
            break;
          }
      }
    }
    if (!which) {
      continued = ann.has_value();
      if (!ann) continue;
      auto skipped = co_await read_literal(st, ann->second, [](std::string_view) { return Result<void>{}; });
      if (!skipped) co_return model::fail(skipped.error());
      continue;
    }
    const std::size_t open = line.rfind('{');
    const auto size = detail::parse_unsigned(line.substr(open + 1, line.size() - open - 2), UINT64_MAX);
    if (!size) co_return model::fail(imap_error("invalid literal size"));

    PartWriter& writer = *parts[*which].writer;
    auto decoder = TransferDecoder::make(parts[*which].encoding);
    std::uint64_t seen = 0, count = 0;
    auto streamed = co_await read_literal(st, *size, [&](std::string_view piece) -> Result<void> {
      decoder.push(piece, out);
      seen += piece.size();
      if (!out.empty()) {
        if (auto w = writer.write(out); !w) return model::fail(imap_io_error(w.error().message));
        count += out.size();
        out.clear();
      }
      if (progress) progress(seen);
      return {};
    });
    if (!streamed) co_return model::fail(streamed.error());
    decoder.finish(out);
    if (!out.empty()) {
      if (auto w = writer.write(out); !w) co_return model::fail(imap_io_error(w.error().message));
      count += out.size();
      out.clear();
    }
    if (auto f = writer.flush(); !f) co_return model::fail(imap_io_error(f.error().message));
    written[*which] = count;
    continued = true;
  }
}

}  // namespace morvane::imap
