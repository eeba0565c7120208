/*
 * Downloads one attachment into a file that appears under its target name only when complete.
 * fetch_attachment posts the request and hands each piece of the answer body to a FetchReader,
 * whose FetchSink works as a state machine over the pieces. A multipart answer is streamed to disk
 * part by part, while a plain one is gathered in memory and decoded at the end. Errors met on the
 * way are stored in the sink and stop the transfer; finish must come after the last piece, since
 * it checks completeness and commits the file.
 */
#include "morvane/eas/fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base64.hpp"
#include "morvane/eas/commands.hpp"
#include "text.hpp"

namespace morvane::eas {

namespace {

namespace fs = std::filesystem;
constexpr std::uint8_t kItemOps = 20;
// 128 MiB, the cap on a plain answer, which is held in memory whole until it is decoded.
constexpr std::size_t kPlainMax = std::size_t{128} << 20;
// 1 MiB, the cap on part 0, and also the room a plain answer gets for the markup around its
// content.
constexpr std::size_t kPart0Max = std::size_t{1} << 20;
constexpr std::uint64_t kProgressStep = std::uint64_t{4} << 20;

EasError errno_error() { return EasError::io(std::error_code(errno, std::system_category())); }

// The download file; removed unless committed.
class PartFile {
 public:
  // The suffix is appended to the full target path, so the part file lies in the target's own
  // directory and commit can rename it without crossing file systems.
  static EasResult<std::unique_ptr<PartFile>> create(const fs::path& target) {
    std::random_device rd;
    const std::uint64_t tag = (std::uint64_t{rd()} << 32) | rd();
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.part", static_cast<unsigned long long>(tag));
    fs::path path = target;
    path += suffix;
    // "x": a fresh file only, never one another fetch is writing.
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) return eas_fail(errno_error());
    // With a 1 MiB buffer a failed disk write may show up only at a later flush, so a successful
    // write() is not yet proof that the bytes are stored.
    std::setvbuf(f, nullptr, _IOFBF, std::size_t{1} << 20);
    return std::unique_ptr<PartFile>(new PartFile(std::move(path), f));
  }
  ~PartFile() {
    if (file_) std::fclose(file_);
    if (!committed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }
  bool write(std::span<const std::uint8_t> data) {
    // An empty content's data() may be null, which fwrite must not be given.
    if (data.empty()) return true;
    return std::fwrite(data.data(), 1, data.size(), file_) == data.size();
  }
  // The order matters: data is flushed and synced before the rename, so the target name is not
  // given to a file whose contents failed to reach the disk. On failure committed_ stays false and
  // the destructor removes the part file.
  EasResult<void> commit(const fs::path& target) {
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) return eas_fail(errno_error());
    const int rc = std::fclose(file_);
    // Cleared before rc is checked, because the stream is gone even when fclose fails and the
    // destructor must not close it again.
    file_ = nullptr;
    if (rc != 0) return eas_fail(errno_error());
    std::error_code ec;
    fs::rename(path_, target, ec);
    if (ec) return eas_fail(EasError::io(ec));
    committed_ = true;
    return {};
  }
  const fs::path& path() const { return path_; }

 private:
  PartFile(fs::path p, std::FILE* f) : path_(std::move(p)), file_(f) {}
  fs::path path_;
  std::FILE* file_;
  bool committed_ = false;
};

// An absent status counts as success, like 1. The values 142 to 144 become ProvisionRequired, so
// callers can tell them from an ordinary failed status.
EasResult<void> check_status(std::optional<std::uint32_t> s) {
  if (!s || *s == 1) return {};
  if (*s == 142 || *s == 143 || *s == 144) return eas_fail(EasError::ProvisionRequired{});
  return eas_fail(EasError::status("ItemOperations", *s));
}

// The Fetch element of a checked ItemOperations answer.
EasResult<const Element*> checked_fetch(const Element& root) {
  // The status of the whole answer is checked before Fetch is looked for, so a refused request
  // reports its status and not a missing element. Fetch then has a status of its own.
  if (auto s = check_status(root.child_u32(kItemOps, 0x0D)); !s) return eas_fail(s.error());
  auto fetch = require_fetch(root.find_path({{kItemOps, 0x0E}, {kItemOps, 0x06}}));
  if (!fetch) return fetch;
  if (auto s = check_status((*fetch)->child_u32(kItemOps, 0x0D)); !s) return eas_fail(s.error());
  return fetch;
}

// Reads four bytes, lowest first, whatever the byte order of the machine: 02 01 00 00 gives 258.
// The caller must have all four.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

}  // namespace

// Consumes the answer body as it arrives.
struct FetchSink {
  // A plain answer stays in Plain until finish. A multipart one goes through Count, Table and
  // Part0, then Skip if parts precede the content, then Copy and Done.
  enum class Stage { Start, Plain, Count, Table, Part0, Skip, Copy, Done };
  FetchSink(const fs::path& t, const FetchProgress& p, std::optional<std::uint64_t> m)
      : target(t), progress(p), most(m) {}
  // Both references point into the FetchReader that owns this sink, which must therefore outlive
  // it and stay in place.
  const fs::path& target;
  const FetchProgress& progress;
  std::optional<std::uint64_t> most;  // the content may be no larger
  Stage stage = Stage::Start;
  std::optional<EasError> error;
  std::unique_ptr<PartFile> file;
  Bytes buffer;  // the plain answer, the count, the table or part 0
  std::uint32_t parts = 0;
  std::vector<std::uint32_t> lengths;
  // Index into lengths, taken from part 0; part0_done makes sure it is at least 1 and below parts
  // before anything is indexed with it.
  std::uint64_t content_part = 1;
  std::uint64_t next_part = 1;  // the part now skipped or copied
  std::uint64_t left = 0;       // bytes left of it
  std::uint64_t written = 0;
  std::uint64_t reported = 0;

  // Stores the error and returns false, so a caller can record the failure and stop in one
  // statement.
  bool fail(EasError e) {
    error = std::move(e);
    return false;
  }

  // A size equal to the limit passes, and without a limit nothing is too large. too_large reads
  // the limit unchecked, so call it only when one is set.
  bool over_most(std::uint64_t size) const { return most && size > *most; }
  EasError too_large(std::uint64_t size) const {
    return EasError::protocol("attachment of " + std::to_string(size) + " bytes where at most " +
                              std::to_string(*most) + " were announced");
  }
  // The plain answer carries the content in base64 inside its WBXML.
  std::size_t plain_max() const {
    if (!most) return kPlainMax;
    // Base64 turns 3 bytes into 4, and the extra 4 cover a last incomplete group: a limit of 10
    // gives 10 / 3 * 4 + 4 = 16, plus 1 MiB for the markup.
    return static_cast<std::size_t>(std::min<std::uint64_t>(kPlainMax, *most / 3 * 4 + 4 + kPart0Max));
  }

  bool start(const HttpResponse& head) {
    std::string type;
    if (auto v = head.header("Content-Type")) {
      bool ok = true;
      for (char ch : *v) {
        const auto c = static_cast<unsigned char>(ch);
        // A header value with characters other than tab and printable ASCII is ignored as a whole,
        // and the answer is then treated as plain.
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) ok = false;
      }
      if (ok) type = detail::ascii_lower(*v);
    }
    std::error_code ec;
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(EasError::io(ec));
    auto f = PartFile::create(target);
    if (!f) return fail(f.error());
    file = std::move(*f);
    // Leaving Start here keeps on_data and finish from creating a second part file.
    stage = type.find("multipart") != std::string::npos ? Stage::Count : Stage::Plain;
    return true;
  }

  // Bytes into `buffer` until it holds `want`; true once it does.
  static bool fill(Bytes& buffer, std::size_t want, std::span<const std::uint8_t>& data) {
    // Takes no more than is missing and leaves the rest in data for the next stage. The buffer
    // must not already hold more than want, or the subtraction would wrap.
    const std::size_t take = std::min(want - buffer.size(), data.size());
    buffer.insert(buffer.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    return buffer.size() == want;
  }

  bool begin_part() {
    // Parts before the content part are skipped; the content part is copied.
    if (next_part < content_part) {
      stage = Stage::Skip;
    } else {
      stage = Stage::Copy;
    }
    // Parts are taken to follow each other in table order, so the length alone tells where the
    // next one begins.
    left = lengths[next_part];
    return true;
  }

  bool part0_done() {
    auto root = wbxml::decode(buffer);
    if (!root) return fail(EasError::Wbxml{root.error()});
    auto fetch = checked_fetch(*root);
    if (!fetch) return fail(fetch.error());
    content_part = 1;
    if (const Element* p = (*fetch)->find_path({{kItemOps, 0x0B}, {kItemOps, 0x11}})) {
      // A missing or unreadable part number leaves the content in part 1.
      if (auto n = detail::parse_plus_decimal<std::uint64_t>(detail::trim_unicode_space(p->text()))) {
        content_part = *n;
      }
    }
    // Part 0 itself is not content.
    if (content_part == 0 || content_part >= parts) {
      return fail(EasError::protocol(fmt_missing(content_part)));
    }
    // The announced length is checked before any content is written, so an oversized part is
    // refused without filling the disk.
    if (over_most(lengths[content_part])) return fail(too_large(lengths[content_part]));
    buffer.clear();
    buffer.shrink_to_fit();
    // With content_part 2 and lengths 120, 50 and 900, this starts by skipping 50 bytes and then
    // copies 900.
    next_part = 1;
    return begin_part();
  }

  static std::string fmt_missing(std::uint64_t n) {
    return "multipart part " + std::to_string(n) + " missing";
  }

  // A piece can end anywhere, even inside a number, so each stage keeps its state in members and
  // the loop carries what is left of a piece into the next stage. True means go on, false means
  // stop.
  bool on_data(const HttpResponse& head, std::span<const std::uint8_t> data) {
    if (stage == Stage::Start && !start(head)) return false;
    while (!data.empty()) {
      switch (stage) {
        case Stage::Start:
          return false;
        case Stage::Plain:
          if (buffer.size() + data.size() > plain_max()) {
            if (most) return fail(too_large(buffer.size() + data.size()));
            fill(buffer, kPlainMax, data);
            return true;  // the rest is not read; the cut document fails to decode
          }
          buffer.insert(buffer.end(), data.begin(), data.end());
          return true;
        case Stage::Count:
          if (!fill(buffer, 4, data)) return true;
          parts = le32(buffer.data());
          // The bound keeps the table buffer to at most 8 * 1024 bytes, and refusing zero
          // guarantees that lengths[0] exists.
          if (parts == 0 || parts > 1024) {
            return fail(EasError::protocol("multipart response with " + std::to_string(parts) +
                                           " parts"));
          }
          buffer.clear();
          stage = Stage::Table;
          break;
        case Stage::Table:
          if (!fill(buffer, std::size_t{8} * parts, data)) return true;
          // Each entry has eight bytes and only the last four, the length, are used. With two
          // parts the table has 16 bytes and the lengths start at bytes 4 and 12.
          for (std::uint32_t i = 0; i < parts; ++i) lengths.push_back(le32(buffer.data() + 8 * i + 4));
          buffer.clear();
          if (lengths[0] > kPart0Max) return fail(EasError::protocol("multipart status part too large"));
          stage = Stage::Part0;
          // An empty part 0 is complete without further bytes. If the body ended here, waiting for
          // more would leave the stage at Part0 and finish would report an early end.
          if (lengths[0] == 0 && !part0_done()) return false;
          break;
        case Stage::Part0:
          if (!fill(buffer, lengths[0], data)) return true;
          if (!part0_done()) return false;
          break;
        case Stage::Skip: {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
          data = data.subspan(take);
          left -= take;
          if (left == 0) {
            ++next_part;
            // next_part cannot pass content_part, because begin_part switches to Copy when they
            // meet.
            begin_part();
          }
          break;
        }
        case Stage::Copy: {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
          if (!file->write(data.first(take))) return fail(errno_error());
          data = data.subspan(take);
          left -= take;
          written += take;
          // Reports at most once per 4 MiB step, as pieces can be small; finish makes the closing
          // call with the full size.
          if (progress && written - reported >= kProgressStep) {
            reported = written;
            progress(written, lengths[content_part]);
          }
          if (left == 0) stage = Stage::Done;
          break;
        }
        case Stage::Done:
          return true;  // later parts are not read
      }
    }
    return true;
  }

  // After the whole body arrived.
  EasResult<std::uint64_t> finish() {
    // Creates the part file even when no data came, since the stages below and the commit rely on
    // it.
    if (stage == Stage::Start) {
      HttpResponse none;
      if (!start(none)) return eas_fail(*error);
    }
    switch (stage) {
      case Stage::Plain: {
        auto root = wbxml::decode(buffer);
        if (!root) return eas_fail(EasError::Wbxml{root.error()});
        auto fetch = checked_fetch(*root);
        if (!fetch) return eas_fail(fetch.error());
        auto data = require_fetch_data((*fetch)->find_path({{kItemOps, 0x0B}, {kItemOps, 0x0C}}));
        if (!data) return eas_fail(data.error());
        Bytes raw = (*data)->bytes();
        // Content that does not decode as base64 is kept as the raw bytes. raw is moved from only
        // in that case.
        Bytes content = detail::base64_decode_spaced(raw).value_or(std::move(raw));
        if (over_most(content.size())) return eas_fail(too_large(content.size()));
        if (!file->write(content)) return eas_fail(errno_error());
        written = content.size();
        if (progress) progress(written, written);
        break;
      }
      case Stage::Count:
      case Stage::Table:
        return eas_fail(EasError::Io{"unexpected end of data"});
      case Stage::Part0:
        return eas_fail(EasError::Io{"early eof"});
      case Stage::Skip:
      case Stage::Copy:
      case Stage::Done: {
        const std::uint64_t total = lengths[content_part];
        // Copy never takes more than left, so a mismatch means the body ended early, possibly
        // while still skipping. An empty content part matches with zero written.
        if (written != total) {
          return eas_fail(EasError::network("attachment truncated: got " + std::to_string(written) +
                                            " of " + std::to_string(total) + " bytes"));
        }
        if (progress) progress(written, total);
        break;
      }
      case Stage::Start:
        break;
    }
    if (auto c = file->commit(target); !c) return eas_fail(c.error());
    return written;
  }
};

// The sink is given the members, not the parameters, because it keeps references and the
// parameters end with the constructor.
FetchReader::FetchReader(fs::path target, FetchProgress progress, std::optional<std::uint64_t> most)
    : target_(std::move(target)),
      progress_(std::move(progress)),
      sink_(std::make_unique<FetchSink>(target_, progress_, most)) {}

FetchReader::~FetchReader() = default;

bool FetchReader::on_data(const HttpResponse& head, std::span<const std::uint8_t> data) {
  return sink_->on_data(head, data);
}

const std::optional<EasError>& FetchReader::error() const { return sink_->error; }

// A stored error comes first, so a transfer stopped by the sink can never be committed.
EasResult<std::uint64_t> FetchReader::finish(const HttpResponse& head) {
  if (sink_->error) return eas_fail(*sink_->error);
  // An empty body never reached the sink: it starts here.
  if (sink_->stage == FetchSink::Stage::Start && !sink_->start(head)) return eas_fail(*sink_->error);
  return sink_->finish();
}

boost::asio::awaitable<EasResult<std::uint64_t>> fetch_attachment(
    std::shared_ptr<EasClient> client, std::string file_reference, fs::path target,
    FetchProgress progress, std::optional<std::uint64_t> most) {
  Element request = Element(kItemOps, 0x05)
                        .with(Element(kItemOps, 0x06)
                                  .with_text(kItemOps, 0x07, "Mailbox")
                                  .with_text(17, 0x11, file_reference));
  // Shared between the callback and this coroutine, because the callback is moved into the
  // client's options while the reader is still needed after post returns.
  auto reader = std::make_shared<FetchReader>(std::move(target), std::move(progress), most);
  RequestOptions options;
  options.accept_multipart = true;
  options.answer_sink = [reader](const HttpResponse& head, std::span<const std::uint8_t> data) {
    return reader->on_data(head, data);
  };
  auto body = request.to_wbxml();
  if (!body) co_return eas_fail(EasError::Wbxml{std::move(body.error())});
  auto answer = co_await client->post("ItemOperations", std::move(*body), std::move(options));
  // Checked before the answer, so a failure found in the sink is returned as it is, even when post
  // reports an error too.
  if (reader->error()) co_return eas_fail(*reader->error());
  if (!answer) co_return eas_fail(std::move(answer.error()));
  co_return reader->finish(*answer);
}

}  // namespace morvane::eas
