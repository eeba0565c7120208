// The floor of the IMAP first-synchronisation benchmarks: a bare client that issues the same
// commands as our first synchronisation over one TLS connection and discards every byte.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "dovecot_harness.hpp"
#include "imap_channel/imap_sync.hpp"

namespace morvane::bench {

// The UID sets of the first synchronisation's FETCH commands for a mailbox of UIDs
// 1..`messages`, in order, and after how many of them it selects the folder again: the
// back-fill runs newest first, a first chunk of kFirstBackfillChunk UIDs then
// kBackfillChunkUids each, 20 chunks a pass.
inline constexpr std::uint32_t kChunksPerPass = 20;
inline std::vector<std::string> backfill_sets(std::uint32_t messages) {
  std::vector<std::string> sets;
  for (std::uint32_t low = messages + 1; low > 1;) {
    const std::uint32_t size = sets.empty() ? engine::kFirstBackfillChunk : engine::kBackfillChunkUids;
    const std::uint32_t hi = low - 1;
    low = low > size ? low - size : 1;
    sets.push_back(fmt::format("{}:{}", low, hi));
  }
  return sets;
}

// Sends each command and reads its answer to the tagged completion, literals skipped by their
// counts.
class BareClient {
 public:
  BareClient(std::uint16_t port, const std::string& ca_pem)
      : ctx_(boost::asio::ssl::context::tls_client), tls_(io_, ctx_) {
    namespace asio = boost::asio;
    ctx_.add_certificate_authority(asio::buffer(ca_pem));
    tls_.set_verify_mode(asio::ssl::verify_peer);
    tls_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(tls_.native_handle(), "localhost");
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(tls_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    tls_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    tls_.handshake(asio::ssl::stream_base::client);
    line();  // the greeting
  }

  // Sends `command` and reads its answer; false unless it completes OK. `fetched` counts the
  // untagged FETCH responses.
  bool run(std::string_view command, std::size_t* fetched = nullptr) {
    const std::string tag = fmt::format("b{}", ++tags_);
    const std::string text = fmt::format("{} {}\r\n", tag, command);
    boost::asio::write(tls_, boost::asio::buffer(text));
    bool continued = false;  // the line read next goes on after a literal
    while (true) {
      const std::string_view l = line();
      if (!continued && l.size() > tag.size() && l.starts_with(tag) && l[tag.size()] == ' ')
        return l.substr(tag.size() + 1).starts_with("OK");
      if (!continued && fetched && l.starts_with("* ") && l.find(" FETCH (") != std::string_view::npos) ++*fetched;
      continued = false;
      // A literal "{n}" or "{n+}" ends the line: skip its n bytes.
      if (l.ends_with('}')) {
        const auto open = l.rfind('{');
        if (open == std::string_view::npos) continue;
        std::uint64_t n = 0;
        const auto* end = l.data() + l.size() - (l[l.size() - 2] == '+' ? 2 : 1);
        if (std::from_chars(l.data() + open + 1, end, n).ptr != end) continue;
        skip(n);
        continued = true;
      }
    }
  }

 private:
  // The next line without its CRLF; a view into the buffer, valid until the next read.
  std::string_view line() {
    while (true) {
      const std::string_view have(buf_.data() + begin_, end_ - begin_);
      if (const auto at = have.find("\r\n"); at != std::string_view::npos) {
        begin_ += at + 2;
        return have.substr(0, at);
      }
      fill();
    }
  }
  void skip(std::uint64_t n) {
    while (n > 0) {
      if (begin_ == end_) fill();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
      begin_ += take;
      n -= take;
    }
  }
  void fill() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    end_ += tls_.read_some(boost::asio::buffer(buf_.data() + end_, buf_.size() - end_));
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> tls_;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  std::size_t begin_ = 0, end_ = 0;
  unsigned tags_ = 0;
};

// As our client opens a connection: LOGIN, CAPABILITY and ENABLE QRESYNC.
inline std::unique_ptr<BareClient> bare_login(const imap::testing::DovecotServer& server, std::string_view user,
                                              std::string_view password) {
  auto c = std::make_unique<BareClient>(server.port(), server.ca().cert_pem);
  if (!c->run(fmt::format("LOGIN {} {}", user, password)) || !c->run("CAPABILITY") || !c->run("ENABLE QRESYNC"))
    return nullptr;
  return c;
}

// The first synchronisation's commands on one connection: the header FETCH of every chunk and,
// when `whole`, every message whole in the same chunks. False unless each of the `messages`
// messages of the INBOX was answered by each FETCH pass.
inline bool bare_initial_sync(const imap::testing::DovecotServer& server, std::string_view user,
                              std::string_view password, std::uint32_t messages, bool whole) {
  auto c = bare_login(server, user, password);
  if (!c) return false;
  const auto sets = backfill_sets(messages);
  std::size_t fetched = 0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i % kChunksPerPass == 0 && !c->run("SELECT INBOX")) return false;
    if (!c->run(fmt::format("UID FETCH {} (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
                            "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] "
                            "BODY.PEEK[TEXT]<0.2048> MODSEQ)",
                            sets[i]),
                &fetched))
      return false;
  }
  if (whole) {
    for (const auto& set : sets)
      if (!c->run(fmt::format("UID FETCH {} (UID BODY.PEEK[])", set), &fetched)) return false;
  }
  return fetched == (whole ? 2u : 1u) * messages;
}

}  // namespace morvane::bench
