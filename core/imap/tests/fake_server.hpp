// A scripted IMAP server over TLS on 127.0.0.1 for the client tests, with certificates made
// at run time. Every connection is served alike, several at once if they come so; runs on the
// test's io_context.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvane::imap::testing {

namespace asio = boost::asio;

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
  std::string sha256_hex;  // of the certificate's DER, lower case
};

// A self-signed CA, and a server certificate it signs for the given subjectAltName text
// (e.g. "IP:127.0.0.1").
TestCert make_ca(const char* cn = "Morvane Test CA");
TestCert make_leaf(const TestCert& ca, const std::string& san);

struct Reply {
  std::string bytes;   // sent as is; empty: stay silent and keep reading
  bool close = false;  // close the connection after sending
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const std::string& tag, const std::string& command)>;

  // `handler` sees every command after LOGIN and CAPABILITY, which get OK and the given
  // capability line unless `handle_login` is false.
  FakeServer(asio::io_context& io, const TestCert& leaf, std::string greeting, Handler handler,
             std::string capability_line = "* CAPABILITY IMAP4rev1\r\n", bool handle_login = true);
  std::uint16_t port() const { return port_; }
  // Every command received, without its final CR LF; a command with literals holds each
  // announcement line with its CR LF and the literal bytes, as sent.
  const std::vector<std::string>& received() const { return received_; }
  // How a synchronising literal "{n}" is answered: the continuation request (default), or,
  // when this begins with "NO" or "BAD", the tagged refusal, after which the rest of the
  // command is not read.
  void set_literal_answer(std::string answer) { literal_answer_ = std::move(answer); }
  // True when literal bytes arrived together with their "{n}" line, before the go-ahead.
  bool literal_sent_early() const { return literal_sent_early_; }
  // How many connections were accepted.
  int connections() const { return connections_; }

 private:
  asio::awaitable<void> serve();
  asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket);
  asio::ssl::context ctx_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::string greeting_;
  Handler handler_;
  std::string capability_line_;
  bool handle_login_;
  std::vector<std::string> received_;
  std::string literal_answer_ = "+ go ahead";
  bool literal_sent_early_ = false;
  int connections_ = 0;
};

// Runs `body` on `io` until it returns, then stops the loop (the server may still be waiting).
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body);

// The value of one awaitable, run to its end through run().
template <class T>
T sync(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  io.restart();
  run(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); });
  return std::move(*out);
}

}  // namespace morvane::imap::testing
