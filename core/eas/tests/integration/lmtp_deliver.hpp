// Hands one message to the SOGo harness's dovecot over LMTP (127.0.0.1), as mail arriving from
// outside: for the integration tests that need mail in a user's Inbox.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <istream>
#include <sstream>
#include <string>

namespace morvane::eas::integration {

// Delivers `message` (CRLF lines) to `rcpt`; the final reply line ("250 ..." when delivered).
inline std::string lmtp_deliver(std::uint16_t port, const std::string& rcpt, const std::string& message) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::socket s(io);
  s.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  boost::asio::streambuf buf;
  const auto reply = [&] {
    std::string line;
    do {
      boost::asio::read_until(s, buf, "\r\n");
      std::istream in(&buf);
      std::getline(in, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } while (line.size() > 3 && line[3] == '-');
    return line;
  };
  const auto say = [&](const std::string& text) {
    boost::asio::write(s, boost::asio::buffer(text + "\r\n"));
    return reply();
  };
  reply();
  say("LHLO test.localhost");
  say("MAIL FROM:<sender@example.org>");
  say("RCPT TO:<" + rcpt + ">");
  say("DATA");
  std::string stuffed;
  stuffed.reserve(message.size() + message.size() / 64 + 8);
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(".")) stuffed += '.';
    stuffed += line;
    stuffed += "\r\n";
  }
  std::string last = say(stuffed + ".");
  say("QUIT");
  return last;
}

}  // namespace morvane::eas::integration
