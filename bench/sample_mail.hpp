// The mail the IMAP benchmarks fill their mailboxes with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::bench {

// Message `i`, a realistic mail: multipart/alternative, quoted-printable text and an HTML part;
// `to` is its To header's value.
inline std::string sample_message(std::uint32_t i, std::string_view to) {
  const std::string n = std::to_string(i);
  std::string body;
  for (int k = 0; k < 12; ++k)
    body += "Line " + std::to_string(k) + " of message " + n + ": the quarterly figures are attached, as agreed.\r\n";
  return "From: \"Sender " + n + "\" <sender" + n + "@example.com>\r\n"
         "To: " + std::string(to) + "\r\n"
         "Cc: dave@example.net\r\n"
         "Subject: =?utf-8?Q?Caf=C3=A9_report_" + n + "?=\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <m" + n + "@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
         body + "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + body + "</p>\r\n--b--\r\n";
}

}  // namespace morvane::bench
