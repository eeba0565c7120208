/*
 * Streams a mail command as WBXML whose message comes from a spool file, so the message need not
 * be in memory as a whole. mime_upload_body encodes the command, cuts off its END and announces
 * the file's length as an opaque value. MimeUploadBody then yields the head, the file in chunks
 * and the tail, in that order.
 */
#include "morvane/eas/sendmail.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace morvane::eas {

namespace {
constexpr std::uint8_t kComposeMail = 21;
}

MimeUploadBody::MimeUploadBody(Bytes head, std::FILE* file, std::uint64_t file_length, Bytes tail)
    : head_(std::move(head)), file_(file), tail_(std::move(tail)) {
  length_ = head_->size() + file_length + tail_->size();
}

MimeUploadBody::~MimeUploadBody() {
  if (file_) std::fclose(file_);
}

std::expected<std::optional<std::shared_ptr<const Bytes>>, std::string> MimeUploadBody::next() {
  if (head_) {
    auto chunk = std::make_shared<const Bytes>(std::move(*head_));
    // Moving the bytes out leaves the optional engaged, so without the reset the next call would
    // return the head again as an empty chunk.
    head_.reset();
    return chunk;
  }
  if (file_) {
    Bytes buf(kChunk);
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), file_);
    if (got > 0) {
      buf.resize(got);
      return std::make_shared<const Bytes>(std::move(buf));
    }
    const bool failed = std::ferror(file_) != 0;
    // Saved before fclose, which may change errno.
    const int err = errno;
    std::fclose(file_);
    file_ = nullptr;
    if (failed) return std::unexpected(std::system_category().message(err));
  }
  if (tail_) {
    auto chunk = std::make_shared<const Bytes>(std::move(*tail_));
    tail_.reset();
    return chunk;
  }
  return std::optional<std::shared_ptr<const Bytes>>{};
}

EasResult<std::shared_ptr<MimeUploadBody>> mime_upload_body(const Element& command,
                                                            const std::filesystem::path& spool) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(spool, ec);
  if (ec) return eas_fail(EasError::io(ec));
  // The opaque length is a 32-bit number, so 4294967295 bytes is the largest size that can be
  // announced.
  if (size >= (std::uintmax_t{1} << 32)) {
    return eas_fail(EasError::protocol("the message is too large to send (4 GiB or more)"));
  }
  // The document without the command's END, then Mime with an opaque value of the file's length.
  Bytes head = {0x03, 0x01, 0x6A, 0x00};
  std::uint8_t page = 0;
  if (auto w = command.write_wbxml(head, page); !w) {
    return eas_fail(EasError::Wbxml{std::move(w.error())});
  }
  std::FILE* file = std::fopen(spool.c_str(), "rb");
  if (!file) return eas_fail(EasError::io(std::error_code(errno, std::system_category())));
  head.pop_back();
  // page is where the command's encoding ended; the Mime tag needs its own page to be current.
  if (page != kComposeMail) {
    head.push_back(0x00);
    head.push_back(kComposeMail);
  }
  head.push_back(0x50);  // Mime (0x10) with content
  head.push_back(0xC3);  // OPAQUE
  const Bytes len = encode_mb_u_int32(static_cast<std::uint32_t>(size));
  head.insert(head.end(), len.begin(), len.end());
  // The two END bytes close Mime and the command; the body takes over the file and closes it.
  return std::make_shared<MimeUploadBody>(std::move(head), file, size, Bytes{0x01, 0x01});
}

}  // namespace morvane::eas
