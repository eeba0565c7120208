// The request body of SendMail, SmartReply and SmartForward: the command document with the
// whole MIME message as its Mime opaque value, streamed from the spool file so that the
// message is never held in memory whole.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "morvane/eas/client.hpp"

namespace morvane::eas {

class MimeUploadBody final : public BodyStream {
 public:
  static constexpr std::size_t kChunk = 256 * 1024;

  // Head bytes, an open spool file of `file_length` bytes (owned), tail bytes.
  MimeUploadBody(Bytes head, std::FILE* file, std::uint64_t file_length, Bytes tail);
  ~MimeUploadBody() override;
  MimeUploadBody(const MimeUploadBody&) = delete;
  MimeUploadBody& operator=(const MimeUploadBody&) = delete;

  // The head, the file in chunks of at most 256 KiB, the tail; then the end, again and again.
  std::expected<std::optional<std::shared_ptr<const Bytes>>, std::string> next() override;
  std::uint64_t length() const override { return length_; }

 private:
  std::optional<Bytes> head_;
  std::FILE* file_ = nullptr;
  std::optional<Bytes> tail_;
  std::uint64_t length_ = 0;
};

// The body of `command` (a ComposeMail SendMail, SmartReply or SmartForward element with its
// ClientId, SaveInSentItems and Source children) carrying the spool file as Mime. Files of
// 4 GiB or more are refused before anything is read.
EasResult<std::shared_ptr<MimeUploadBody>> mime_upload_body(const Element& command,
                                                            const std::filesystem::path& spool);

}  // namespace morvane::eas
