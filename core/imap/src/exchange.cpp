// The tagged command exchange: sending, the buffered reader with per-read deadlines, and the
// response reader with literals.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

#include "client_impl.hpp"
#include "morvane/imap/formats.hpp"
#include "text.hpp"

namespace morvane::imap {

using namespace boost::asio::experimental::awaitable_operators;
using model::ErrorKind;
using Clock = std::chrono::steady_clock;

// Wraps text as a Server error under the "imap: " prefix, for answers that were received but
// refused or over a limit; transport trouble goes through imap_io_error instead.
model::AppError imap_error(std::string_view text) {
  return model::AppError::make(ErrorKind::Server, fmt::format("imap: {}", text));
}
// Same prefix with the Network kind, used for time-outs, socket errors and a connection that is
// closed or already dropped.
model::AppError imap_io_error(std::string_view text) {
  return model::AppError::make(ErrorKind::Network, fmt::format("imap: {}", text));
}

// Turns a read status into the error to report. Eof gives none, like Ok, because its meaning
// depends on the reader: read_line accepts a partial last line, while read_exact fails only if
// bytes are still missing.
std::optional<model::AppError> read_failure(ReadStatus status, const boost::system::error_code& ec) {
  switch (status) {
    case ReadStatus::TimedOut:
      return imap_io_error("timed out");
    case ReadStatus::Cancelled:
      return model::AppError::cancelled();
    case ReadStatus::Error:
      return imap_io_error(ec.message());
    case ReadStatus::Ok:
    case ReadStatus::Eof:
      break;
  }
  return std::nullopt;
}

// Adds first and tests afterwards, so the line that crosses a limit is itself refused, while a
// total exactly at the limit passes. The counters keep growing, so each command needs a fresh
// budget.
bool CommandBudget::take(const ResponseLine& line) {
  bytes += line.line.size();
  for (const auto& l : line.literals) bytes += l.size();
  ++lines;
  return bytes <= kMaxCommandBytes && lines <= kMaxCommandLines;
}

model::AppError command_too_long() {
  return imap_error(
      fmt::format("answer to one command longer than {} bytes or {} lines", kMaxCommandBytes, kMaxCommandLines));
}

// Sets broken first, after which send and read_response refuse to work. The socket is closed
// directly without a TLS goodbye, and errors are ignored, so this can run from a destructor and
// more than once.
void ImapClient::Impl::drop() {
  broken = true;
  boost::system::error_code ignored;
  stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

// Computed once at the start of read_line or read_exact and shared by all their reads, so a peer
// sending one byte at a time cannot stretch the limit.
std::optional<Clock::time_point> ImapClient::Impl::deadline() const {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (read_timeout > room) return std::nullopt;  // too large to add: no deadline
  return now + read_timeout;
}

// One read, raced against a timer when there is a deadline. The status tells the caller what
// happened; ec carries detail only when the read itself finished, and stays untouched if the timer
// won.
asio::awaitable<std::pair<ReadStatus, std::size_t>> ImapClient::Impl::read_some(
    asio::mutable_buffer dst, std::optional<Clock::time_point> deadline, boost::system::error_code& ec) {
  auto token = asio::as_tuple(asio::use_awaitable);
  std::size_t n = 0;
  if (!deadline) {
    std::tie(ec, n) = co_await stream.async_read_some(dst, token);
  } else {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // With as_tuple neither side throws on an error, so whichever operation finishes first wins,
    // even a failed read.
    auto r = co_await (stream.async_read_some(dst, token) || timer.async_wait(token));
    if (r.index() == 1) {
      // The timer can also finish first because the whole coroutine was cancelled. That must be
      // reported as Cancelled, not as a time-out.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none || std::get<0>(std::get<1>(r)) == asio::error::operation_aborted)
        co_return std::pair{ReadStatus::Cancelled, std::size_t{0}};
      co_return std::pair{ReadStatus::TimedOut, std::size_t{0}};
    }
    std::tie(ec, n) = std::get<0>(r);
  }
  if (!ec) co_return std::pair{ReadStatus::Ok, n};
  // stream_truncated means the peer closed the TCP connection without the TLS close message; it is
  // treated as an ordinary end of stream.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::pair{ReadStatus::Eof, n};
  if (ec == asio::error::operation_aborted) co_return std::pair{ReadStatus::Cancelled, n};
  co_return std::pair{ReadStatus::Error, n};
}

// Returns one line including its LF. Bytes after the LF stay in buf between begin and end, where
// the next read_line or read_exact finds them. At end of stream a partial line is returned as it
// is; with nothing read, eof_as_empty chooses between an empty string and an error.
asio::awaitable<Result<std::string>> ImapClient::Impl::read_line(bool eof_as_empty) {
  const auto dl = deadline();
  std::string line;
  while (true) {
    const char* first = buf.data() + begin;
    const char* last = buf.data() + end;
    if (const void* lf = std::memchr(first, '\n', static_cast<std::size_t>(last - first))) {
      const auto* p = static_cast<const char*>(lf) + 1;
      line.append(first, p);
      begin = static_cast<std::size_t>(p - buf.data());
      if (line.size() > kMaxPhysicalLine) break;
      co_return line;
    }
    line.append(first, last);
    // Everything buffered has moved into line, so the next read may overwrite buf from its start.
    begin = end = 0;
    if (line.size() > kMaxPhysicalLine) break;
    boost::system::error_code ec;
    auto [st, n] = co_await read_some(asio::buffer(buf), dl, ec);
    end = n;
    if (auto e = read_failure(st, ec)) co_return model::fail(std::move(*e));
    if (st == ReadStatus::Eof) {
      if (!line.empty() || eof_as_empty) co_return line;
      co_return model::fail(imap_io_error("connection closed"));
    }
  }
  co_return model::fail(imap_error(fmt::format("response line longer than {} bytes", kMaxPhysicalLine)));
}

// Reads exactly n bytes, first from what read_line left in buf, then from the stream. The string
// is allocated at full size up front, so the caller must bound n beforehand, as read_item does
// with kMaxLiteral.
asio::awaitable<Result<std::string>> ImapClient::Impl::read_exact(std::size_t n) {
  const auto dl = deadline();
  std::string out(n, '\0');
  std::size_t have = std::min(n, end - begin);
  std::memcpy(out.data(), buf.data() + begin, have);
  begin += have;
  while (have < n) {
    boost::system::error_code ec;
    // Large remainders go straight into the literal; small ones through the buffer.
    std::pair<ReadStatus, std::size_t> r;
    if (n - have >= buf.size()) {
      r = co_await read_some(asio::buffer(out.data() + have, n - have), dl, ec);
      have += r.second;
    } else {
      // Reaching the loop means the buffered bytes are used up, so the buffer can be refilled from
      // the start.
      begin = 0;
      r = co_await read_some(asio::buffer(buf), dl, ec);
      end = r.second;
      const std::size_t take = std::min(n - have, end);
      std::memcpy(out.data() + have, buf.data(), take);
      have += take;
      // Bytes past the literal belong to the rest of the response and stay buffered. If 6 are
      // wanted and 20 arrive, begin becomes 6 and end 20, leaving 14 for the next read_line.
      begin = take;
    }
    if (auto e = read_failure(r.first, ec)) co_return model::fail(std::move(*e));
    if (r.first == ReadStatus::Eof && have < n) co_return model::fail(imap_io_error("early eof"));
  }
  co_return out;
}

namespace {

// Marks the client broken unless the exchange reached a clean end (a value or an error the
// stream survives); covers cancellation and a coroutine destroyed mid-read.
struct ExchangeGuard {
  ImapClient::Impl& impl;
  // Set just before a clean return; every other way out of the scope drops the connection.
  bool done = false;
  ~ExchangeGuard() {
    if (!done) impl.drop();
  }
};

}  // namespace

// Finds a literal size at the end of a line whose CR LF is already removed. For "* 1 FETCH (BODY[]
// {42}" it returns 18, the position of the brace, and 42; "{42+}" gives the same size.
std::optional<std::pair<std::size_t, std::uint64_t>> literal_announcement(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inner = line.substr(open + 1, line.size() - open - 2);
  if (!detail::is_valid_utf8(inner)) return std::nullopt;
  while (!inner.empty() && inner.back() == '+') inner.remove_suffix(1);
  // Accepts the full 64-bit range; read_item applies the real limit before allocating.
  auto n = detail::parse_unsigned(inner, UINT64_MAX);
  if (!n) return std::nullopt;
  return std::pair{open, *n};
}


// async_write completes only when all bytes are sent or an error occurs, so the memory behind
// bytes must stay valid and unchanged until then.
asio::awaitable<Result<void>> ImapClient::Impl::write(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) co_return model::fail(model::AppError::cancelled());
  if (ec) co_return model::fail(imap_io_error(ec.message()));
  co_return Result<void>{};
}

// Refuses CR and LF, which would end the command early, and NUL, which CommandText uses to mark
// the place of a literal. The argument is overwritten on both paths.
asio::awaitable<Result<std::string>> ImapClient::send(std::string command) {
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    std::fill(command.begin(), command.end(), '\0');
    co_return model::fail(ErrorKind::Invalid, "imap: command text holds a line break or NUL");
  }
  CommandText text(command);
  std::fill(command.begin(), command.end(), '\0');
  co_return co_await send(std::move(text));
}

// Writes one command and returns its tag; the answer is then read with read_response. Literals
// that need the server's consent split the command into several writes, and responses arriving
// during such a wait are queued in pending. Commands must not overlap, since they share that queue
// and the read buffer.
asio::awaitable<Result<std::string>> ImapClient::send(CommandText command) {
  // Overwrites the command and the assembled output on every exit, including errors and a
  // destroyed coroutine. It is declared after out, so out still exists when the destructor runs.
  struct Wipe {
    CommandText& c;
    std::string& out;
    ~Wipe() {
      c.wipe();
      std::fill(out.begin(), out.end(), '\0');
    }
  };
  std::string out;
  Wipe wipe{command, out};
  if (impl_->broken) co_return model::fail(imap_io_error("connection closed"));
  if (command.error()) co_return model::fail(*command.error());
  // Leftovers of an earlier command would otherwise be handed out as answers to this one.
  impl_->pending.clear();
  ++impl_->next_tag;
  std::string tag = fmt::format("k{}", impl_->next_tag);
  const bool plus = has_capability(impl_->capabilities, "LITERAL+");
  const bool minus = has_capability(impl_->capabilities, "LITERAL-");

  // Placed after the checks above, so a command refused locally leaves the connection usable; from
  // here on a failure may leave half a command on the wire.
  ExchangeGuard guard{*impl_};
  const std::string_view text = command.text();
  const auto& literals = command.literals();
  out = tag + " ";
  std::size_t pos = 0;
  for (const std::string& literal : literals) {
    // Each literal has exactly one NUL in the text, in the same order, as add_string places them.
    const std::size_t mark = text.find('\0', pos);
    out.append(text.substr(pos, mark - pos));
    pos = mark + 1;
    // LITERAL+ lets any literal follow at once, LITERAL- only one of up to kMaxLiteralMinus bytes.
    // A 5-byte literal is then announced as "{5+}"; otherwise "{5}" is sent and the server must
    // agree first.
    const bool sync = !plus && !(minus && literal.size() <= kMaxLiteralMinus);
    out += fmt::format("{{{}{}}}\r\n", literal.size(), sync ? "" : "+");
    if (sync) {
      auto w = co_await impl_->write(out);
      // clear() alone would leave the old bytes in the string's memory, so they are overwritten
      // first.
      std::fill(out.begin(), out.end(), '\0');
      out.clear();
      if (!w) co_return model::fail(w.error());
      // Wait for the go-ahead; a completion instead means the server refused the command.
      while (true) {
        auto item = co_await impl_->read_item(tag);
        if (!item) co_return model::fail(item.error());
        if (auto* line = std::get_if<ResponseLine>(&*item); line && !line->line.empty() && line->line[0] == '+')
          break;
        const bool done = std::holds_alternative<Completion>(*item);
        // Anything but the go-ahead is kept for read_response, including a refusal. The caller
        // therefore gets a tag as usual and finds the failed completion in the queue.
        impl_->pending.push_back(std::move(*item));
        if (done) {
          // The literal was never sent and the server has closed the command, so both sides are
          // still in step.
          guard.done = true;
          co_return tag;
        }
      }
    }
    out += literal;
  }
  out.append(text.substr(pos));
  out += "\r\n";
  auto w = co_await impl_->write(out);
  // A failed write may have sent part of the command: the guard drops the connection.
  if (!w) co_return model::fail(w.error());
  guard.done = true;
  co_return tag;
}

// Serves items queued by send before reading new ones, which keeps the order of arrival.
asio::awaitable<Result<ResponseItem>> ImapClient::read_response(std::string tag) {
  if (impl_->broken) co_return model::fail(imap_io_error("connection closed"));
  if (!impl_->pending.empty()) {
    ResponseItem item = std::move(impl_->pending.front());
    impl_->pending.pop_front();
    co_return item;
  }
  co_return co_await impl_->read_item(tag);
}

// Reads one complete response, joining physical lines across literals. "* 1 FETCH (BODY[] {3}",
// the bytes "abc" and then ")" become the line "1 FETCH (BODY[] ", a NUL and ")", with "abc" in
// literals.
asio::awaitable<Result<ResponseItem>> ImapClient::Impl::read_item(const std::string& tag) {
  // Every failure below leaves the stream at an unknown point (inside a line or a literal that
  // is not read to its end), so the guard drops the connection on each of them.
  ExchangeGuard guard{*this};
  ResponseLine logical;
  std::size_t total = 0;
  while (true) {
    auto physical = co_await read_line(false);
    if (!physical) co_return model::fail(physical.error());
    std::string& raw = *physical;
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    auto ann = literal_announcement(raw);
    if (!ann) {
      logical.line += raw;
      break;
    }
    const auto [open, n] = *ann;
    // Checked before the addition below, so a huge announced size can neither overflow total nor
    // cause an allocation.
    if (n > kMaxLiteral) co_return model::fail(imap_error(fmt::format("literal of {} bytes in a response line", n)));
    total += open + 1 + n;
    if (total > kMaxLogicalLine)
      co_return model::fail(imap_error(fmt::format("response line longer than {} bytes", kMaxLogicalLine)));
    logical.line.append(raw, 0, open);
    logical.line.push_back('\0');
    auto lit = co_await read_exact(static_cast<std::size_t>(n));
    if (!lit) co_return model::fail(lit.error());
    logical.literals.push_back(std::move(*lit));
  }
  // The response is now fully read, so the stream is in step whatever the text turns out to say.
  guard.done = true;
  const std::string& l = logical.line;
  if (l.size() >= 2 && l[0] == '*' && l[1] == ' ') {
    logical.line.erase(0, 2);
    co_return ResponseItem{std::move(logical)};
  }
  // The plus sign is kept, because send recognises the go-ahead by it.
  if (!l.empty() && l[0] == '+') co_return ResponseItem{std::move(logical)};
  std::string text = detail::utf8_lossy(l);
  // The space matters: without it tag k1 would also match "k12 OK".
  const std::string prefix = tag + " ";
  if (text.starts_with(prefix)) {
    Completion c;
    c.text = text.substr(prefix.size());
    c.ok = c.text.size() >= 2 && c.text.starts_with("OK");
    co_return ResponseItem{std::move(c)};
  }
  // Lines that fit no known form, such as one with a different tag, are passed on unchanged as
  // data.
  co_return ResponseItem{std::move(logical)};
}

asio::awaitable<Result<std::vector<ResponseLine>>> ImapClient::command(std::string command) {
  if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    std::fill(command.begin(), command.end(), '\0');
    co_return model::fail(ErrorKind::Invalid, "imap: command text holds a line break or NUL");
  }
  CommandText text(command);
  std::fill(command.begin(), command.end(), '\0');
  co_return co_await this->command(std::move(text));
}

// Sends the command and collects its data lines until the completion arrives. Any completion other
// than OK becomes a Server error carrying the server's text; the collected lines are then
// discarded, but the connection stays usable.
asio::awaitable<Result<std::vector<ResponseLine>>> ImapClient::command(CommandText command) {
  auto tag = co_await send(std::move(command));
  if (!tag) co_return model::fail(tag.error());
  std::vector<ResponseLine> lines;
  CommandBudget budget;
  while (true) {
    auto item = co_await read_response(*tag);
    if (!item) co_return model::fail(item.error());
    if (auto* line = std::get_if<ResponseLine>(&*item)) {
      if (!budget.take(*line)) {
        // The rest of the answer is left unread: the connection is out of step.
        impl_->drop();
        co_return model::fail(command_too_long());
      }
      lines.push_back(std::move(*line));
      continue;
    }
    auto& done = std::get<Completion>(*item);
    if (!done.ok) co_return model::fail(imap_error(done.text));
    co_return lines;
  }
}

}  // namespace morvane::imap
