// The streamed SendMail body: chunking, the declared length and the upload to a loopback server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "morvane/eas/sendmail.hpp"
#include "scripted_server.hpp"
#include "wbxml_print.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::eas {
namespace {

namespace fs = std::filesystem;
using testing::EasLoopback;
using testing::ScriptedServer;

// The last child is empty and has no END of its own, so the encoded document finishes with the END
// of the root alone. The chunk test depends on this when it removes one byte.
Element send_mail() {
  return Element(21, 0x05).with_text(21, 0x11, "client-1").with(Element(21, 0x08));
}

class SendMailBody : public EasLoopback {
 protected:
  // The size names the file, and the content repeats a to z, so a file of 28 bytes ends in "ab".
  fs::path spool(std::size_t size) {
    const fs::path p = dir_ / ("m" + std::to_string(size));
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p;
  }
  // Each next() has three outcomes: an error, an empty optional at the end, or a chunk. The first
  // two leave the loop, so a failure cannot make it spin.
  static std::vector<std::shared_ptr<const Bytes>> drain(MimeUploadBody& body) {
    std::vector<std::shared_ptr<const Bytes>> chunks;
    for (;;) {
      auto next = body.next();
      EXPECT_TRUE(next);
      if (!next || !*next) break;
      chunks.push_back(**next);
    }
    EXPECT_TRUE(body.next().value() == std::nullopt);  // the end stays the end
    return chunks;
  }
  morvane::testing::TempDir tmp_{"morvane-spool"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(SendMailBody, ChunksAreHeadFileTail) {
  // The head: the document without its last END, Mime, OPAQUE and the length.
  Bytes doc = send_mail().to_wbxml().value();
  doc.pop_back();
  for (std::size_t size : {std::size_t{0}, std::size_t{600 * 1024}}) {
    SCOPED_TRACE(size);
    auto body = mime_upload_body(send_mail(), spool(size));
    ASSERT_TRUE(body) << body.error().to_string();
    const auto chunks = drain(**body);
    Bytes head = doc;
    // 0x50 is tag 0x10 with the content bit 0x40 set, and 0xC3 is OPAQUE. The length follows in
    // groups of seven bits: 614400 becomes A5 C0 00, and zero becomes a single 00.
    head.insert(head.end(), {0x50, 0xC3});
    const Bytes len = encode_mb_u_int32(static_cast<std::uint32_t>(size));
    head.insert(head.end(), len.begin(), len.end());
    // An empty file gives only head and tail. For 600 KiB, three file chunks sit between them, so
    // the count of 5 depends on kChunk and has to be revisited if that changes.
    ASSERT_EQ(chunks.size(), size == 0 ? 2u : 5u);
    EXPECT_EQ(*chunks.front(), head);
    // One END closes Mime, the other closes the root in place of the byte popped from doc.
    EXPECT_EQ(*chunks.back(), (Bytes{0x01, 0x01}));
    Bytes all;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0 && i + 1 < chunks.size()) {
        EXPECT_LE(chunks[i]->size(), MimeUploadBody::kChunk);
      }
      all.insert(all.end(), chunks[i]->begin(), chunks[i]->end());
    }
    EXPECT_EQ(all.size(), (*body)->length());
    EXPECT_EQ(all.size(), head.size() + size + 2);
    // The whole body is one document whose Mime holds the file.
    auto decoded = wbxml::decode(all);
    ASSERT_TRUE(decoded);
    const Element* mime = decoded->child(21, 0x10);
    ASSERT_TRUE(mime);
    EXPECT_EQ(mime->bytes().size(), size);
  }
}

TEST_F(SendMailBody, FourGibibytesAreRefusedUnsent) {
  const fs::path p = dir_ / "huge";
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, std::uintmax_t{1} << 32);  // sparse
  auto body = mime_upload_body(send_mail(), p);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().to_string(), "protocol: the message is too large to send (4 GiB or more)");
  // 4294967295 is the largest length that 32 bits can hold. The limit applies to the file alone,
  // since the head and tail would take the whole body past it.
  fs::resize_file(p, (std::uintmax_t{1} << 32) - 1);
  EXPECT_TRUE(mime_upload_body(send_mail(), p));
  // A file that cannot be found is reported when the body is made, before any upload starts.
  EXPECT_FALSE(mime_upload_body(send_mail(), dir_ / "missing"));
}

TEST_F(SendMailBody, UploadCarriesTheDeclaredLength) {
  // One answer for each size in the loop; a further request would get 500.
  ScriptedServer server({{200, {}, ""}, {200, {}, ""}});
  auto c = client(server.url());
  for (std::size_t size : {std::size_t{0}, std::size_t{600 * 1024}}) {
    auto body = mime_upload_body(send_mail(), spool(size));
    ASSERT_TRUE(body);
    const std::uint64_t length = (*body)->length();
    auto sent = run(c->post_stream("SendMail", *body, {}));
    ASSERT_TRUE(sent) << sent.error().to_string();
    // The server records a request before it answers, so once post_stream has returned, the last
    // entry belongs to this round.
    const auto r = server.requests().back();
    // Only the path and the Cmd parameter are compared; whatever follows the first '&' is cut off.
    EXPECT_EQ(r.target.substr(0, r.target.find('&')), "/Microsoft-Server-ActiveSync?Cmd=SendMail");
    EXPECT_EQ(r.headers.at("content-length"), std::to_string(length));
    EXPECT_EQ(r.body.size(), length);
    auto decoded = wbxml::decode(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()),
                                           r.body.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->child(21, 0x10)->bytes().size(), size);
  }
}

}  // namespace
}  // namespace morvane::eas
