/*
 * Runs store queries, body fetches and attachment downloads as coroutines that answer with a value
 * or an AppError. Store work is a lambda handed to run_store. An ActiveSync body fetch builds its
 * request, sends it under a permit and unwraps the answer down to the Properties element. The IMAP
 * downloads check the section, open a DownloadFile, let the fetch write into it as a ByteSink and
 * then call keep. Until keep succeeds the file belongs to the DownloadFile, whose destruction
 * removes it, so the error paths need no cleanup of their own.
 */
#include "mail/lane_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "morvane/eas/error.hpp"
#include "morvane/eas/fetch.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/imap/mime.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/pages.hpp"

namespace morvane::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using model::AppError;
using model::Result;

namespace {

constexpr std::uint8_t kItemOps = 20;
constexpr eas::Tag kItemOperations{kItemOps, 0x05};
constexpr eas::Tag kFetch{kItemOps, 0x06};
constexpr eas::Tag kStore{kItemOps, 0x07};
constexpr eas::Tag kOptions{kItemOps, 0x08};
constexpr eas::Tag kProperties{kItemOps, 0x0B};
constexpr eas::Tag kStatus{kItemOps, 0x0D};
constexpr eas::Tag kResponse{kItemOps, 0x0E};

// 1 << 20 is 1,048,576 bytes: smaller writes are gathered up to this size, and a write at least
// this large skips the buffer.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

// An absent Status counts as success, the same as 1. 142, 143 and 144 become ProvisionRequired
// rather than a plain status error, so callers can tell them apart. It serves both the Status of
// the whole answer and that of the Fetch inside it.
eas::EasResult<void> check_item_ops_status(std::optional<std::uint32_t> status) {
  if (!status || *status == 1) return {};
  if (*status == 142 || *status == 143 || *status == 144) return eas::eas_fail(eas::EasError::ProvisionRequired{});
  return eas::eas_fail(eas::EasError::status("ItemOperations", *status));
}


// A file this job created: written through a buffer, removed unless kept.
class DownloadFile final : public ByteSink {
 public:
  // With `most`, a write past that many bytes in all fails.
  static Result<std::unique_ptr<DownloadFile>> create(const fs::path& path, std::optional<std::uint64_t> most) {
    // O_EXCL makes open fail when the path already exists, and no object is built then, so the
    // destructor cannot unlink a file that was there before.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return model::fail(AppError::from_errno(errno));
    return std::unique_ptr<DownloadFile>(new DownloadFile(path, fd, most));
  }
  // A copy would close the same descriptor and unlink the same path a second time.
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  // Bytes still in the buffer are dropped, not written. After keep has taken the descriptor fd_ is
  // -1 and is not closed again; if that close failed, kept_ is still false and the file goes.
  ~DownloadFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }

  Result<void> write(std::string_view bytes) override {
    // Counted on arrival, before buffering, so the limit does not wait for a drain. With a limit
    // of 10, writes of 6 and 4 pass, while 6 and 5 make 11 and the second fails.
    total_ += bytes.size();
    if (most_ && total_ > *most_) {
      return model::fail(AppError::make(model::ErrorKind::Server,
                                        "the part is larger than the " + std::to_string(*most_) + " bytes announced"));
    }
    // Draining first keeps the bytes in order, also when the new ones go straight to the file
    // below. With 1,000,000 bytes buffered, 100,000 more would make 1,100,000, over 1,048,576, so
    // the buffer is written out and the new bytes start an empty one.
    if (buffer_.size() + bytes.size() > kWriteBuffer) {
      if (auto r = drain(); !r) return r;
    }
    if (bytes.size() >= kWriteBuffer) return write_all(bytes);
    buffer_.append(bytes);
    return {};
  }
  // Hands the buffer to the kernel only; syncing is left to keep.
  Result<void> flush() override { return drain(); }

  // Flushes, syncs and closes; the file stays.
  // With `sync`, the bytes reach the disk first.
  Result<void> keep(bool sync = true) {
    if (auto r = drain(); !r) return r;
    if (sync && ::fsync(fd_) != 0) return model::fail(AppError::from_errno(errno));
    // fd_ is given up before close, so the destructor does not close the number again even when
    // close reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return model::fail(AppError::from_errno(errno));
    // Set last: a failed drain, sync or close returns earlier and leaves the file to be removed.
    kept_ = true;
    return {};
  }

 private:
  DownloadFile(fs::path path, int fd, std::optional<std::uint64_t> most)
      : path_(std::move(path)), fd_(fd), most_(most) {
    // write never lets the buffer grow past this size, so one reservation is enough for its
    // appends.
    buffer_.reserve(kWriteBuffer);
  }

  Result<void> drain() {
    auto r = write_all(buffer_);
    buffer_.clear();
    return r;
  }
  Result<void> write_all(std::string_view bytes) {
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
    // remaining 6. A call interrupted by a signal is repeated with the same bytes.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return model::fail(AppError::from_errno(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  fs::path path_;
  int fd_;
  std::optional<std::uint64_t> most_;
  std::uint64_t total_ = 0;
  std::string buffer_;
  bool kept_ = false;
};

}  // namespace

eas::EasResult<eas::Element> read_fetched_properties(const std::optional<eas::Element>& answer) {
  if (!answer) return eas::eas_fail(eas::EasError::protocol("empty ItemOperations response"));
  // The outer Status comes before the search for the Fetch, so a refused answer reports its status
  // and not a missing element.
  if (auto s = check_item_ops_status(answer->child_u32(kStatus)); !s) return eas::eas_fail(s.error());
  const eas::Element* fetch = answer->find_path({kResponse, kFetch});
  if (!fetch) return eas::eas_fail(eas::EasError::protocol("ItemOperations has no Fetch"));
  if (auto s = check_item_ops_status(fetch->child_u32(kStatus)); !s) return eas::eas_fail(s.error());
  const eas::Element* props = fetch->child(kProperties);
  if (!props) return eas::eas_fail(eas::EasError::protocol("Fetch has no Properties"));
  // Returned as a copy, because props points into the caller's answer.
  return *props;
}

asio::awaitable<Result<model::Page<model::MessageSummary>>> page_job(std::shared_ptr<Lanes> lanes,
                                                                     std::shared_ptr<store::Store> store,
                                                                     std::int64_t folder_id, model::Sort sort,
                                                                     std::uint32_t offset, std::uint32_t limit) {
  // The lambda refers to this coroutine's own parameters, so the frame has to outlive the blocking
  // call; awaiting it here keeps the frame in place.
  co_return co_await run_store(*lanes, lane::interactive,
                               [&] { return store::messages_page(*store, folder_id, sort, offset, limit); });
}

asio::awaitable<Result<store::MessageDetail>> message_detail_job(std::shared_ptr<Lanes> lanes,
                                                                 std::shared_ptr<store::Store> store,
                                                                 std::int64_t message_id) {
  co_return co_await run_store(*lanes, lane::interactive, [&] { return store::message_detail(*store, message_id); });
}

asio::awaitable<Result<model::DraftSaveResult>> save_draft_job(std::shared_ptr<Lanes> lanes,
                                                               std::shared_ptr<store::Store> store,
                                                               model::Draft draft) {
  co_return co_await run_store(*lanes, lane::interactive, [&] { return store::save_draft(*store, draft); });
}

asio::awaitable<Result<FetchedBody>> imap_part_job(std::shared_ptr<ImapChannel> channel,
                                                   std::shared_ptr<store::Store> store, std::int64_t folder_id,
                                                   std::uint32_t uid) {
  co_return co_await fetch_message_body(*channel, *store, folder_id, uid);
}

eas::Element body_fetch_request(const FetchTarget& target, std::uint8_t body_type) {
  namespace as = eas::tags::airsync;
  namespace asb = eas::tags::airsyncbase;
  eas::Element fetch = eas::Element(kFetch).with_text(kStore, "Mailbox");
  // A folder item is named by collection and server id, a search result by its LongId alone; the
  // variant guarantees exactly one of the two forms.
  if (const auto* item = std::get_if<FetchItem>(&target)) {
    fetch.push(eas::Element::leaf(as::CollectionId, item->collection_id));
    fetch.push(eas::Element::leaf(as::ServerId, item->server_id));
  } else {
    fetch.push(eas::Element::leaf(eas::tags::search::LongId, std::get<FetchLongId>(target).long_id));
  }
  eas::Element options(kOptions);
  options.push(eas::Element(asb::BodyPreference).with_text(asb::Type, std::to_string(body_type)));
  // Sent with body type 4 alone; a request for type 2, say, carries just the BodyPreference.
  if (body_type == 4) options.push(eas::Element::leaf(as::MIMESupport, "2"));
  fetch.push(std::move(options));
  return eas::Element(kItemOperations).with(std::move(fetch));
}

asio::awaitable<Result<eas::Element>> fetch_body_eas(std::shared_ptr<AccountRuntime> rt, FetchTarget target,
                                                     std::uint8_t body_type) {
  // The permit lives in the coroutine frame, so it is held through the exchange and given back on
  // every return. Getting none is reported as cancellation.
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return model::fail(AppError::cancelled());
  eas::Element request = body_fetch_request(target, body_type);
  eas::RequestOptions options;
  auto answer = co_await rt->eas->command_with_provisioning("ItemOperations", std::move(request), std::move(options));
  if (!answer) co_return model::fail(eas::from_eas(answer.error()));
  auto props = read_fetched_properties(*answer);
  if (!props) co_return model::fail(eas::from_eas(props.error()));
  co_return std::move(*props);
}

// A dot is accepted only after a digit, and the text must end in a digit. "2.1.3" passes; "",
// ".1", "1." and "1..2" fail, as does any other character, so nothing but a plain section number
// reaches the IMAP command.
bool valid_part_section(std::string_view section) {
  bool digit_before = false;
  for (char c : section) {
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

asio::awaitable<Result<std::uint64_t>> attachment_fetch_job(std::shared_ptr<AccountRuntime> rt,
                                                            std::string file_reference, fs::path target,
                                                            std::uint64_t request_id, EmitFn emit,
                                                            std::optional<std::uint64_t> most) {
  auto permit = co_await rt->request_permits.acquire();
  if (!permit) co_return model::fail(AppError::cancelled());
  // The callback holds its own copy of emit, which may be empty and is therefore tested before
  // each call.
  eas::FetchProgress progress = [request_id, emit](std::uint64_t done, std::uint64_t total) {
    if (emit) emit(backend::FetchProgress{request_id, done, total});
  };
  auto r = co_await eas::fetch_attachment(rt->eas, std::move(file_reference), target, std::move(progress), most);
  if (!r) co_return model::fail(eas::from_eas(r.error()));
  co_return *r;
}

asio::awaitable<Result<std::uint64_t>> download_part_imap(fs::path target, std::shared_ptr<ImapChannel> channel,
                                                          std::shared_ptr<store::Store> store, std::int64_t folder_id,
                                                          std::uint32_t uid, std::string section, std::string encoding,
                                                          std::uint64_t request_id, EmitFn emit,
                                                          std::optional<std::uint64_t> most) {
  if (!valid_part_section(section)) co_return model::fail(AppError::invalid("invalid part section"));
  // Opened after the section check, so a bad section creates no file. From here on every early
  // return destroys the DownloadFile and with it the file on disk.
  auto file = DownloadFile::create(target, most);
  if (!file) co_return model::fail(std::move(file.error()));
  imap::MimePart part;
  part.section = std::move(section);
  part.encoding = std::move(encoding);
  std::function<void(std::uint64_t)> progress = [request_id, emit](std::uint64_t done) {
    // The total is sent as 0 because this callback is told only the bytes done.
    if (emit) emit(backend::FetchProgress{request_id, done, 0});
  };
  auto written = co_await fetch_part(*channel, *store, folder_id, uid, std::move(part), **file, std::move(progress));
  if (!written) co_return model::fail(std::move(written.error()));
  // Success is reported only after the file is synced and closed.
  if (auto kept = (*file)->keep(); !kept) co_return model::fail(std::move(kept.error()));
  co_return *written;
}

asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> download_parts_imap(
    std::vector<PartDownload> parts, std::shared_ptr<ImapChannel> channel, std::shared_ptr<store::Store> store,
    std::int64_t folder_id, std::uint32_t uid) {
  // The requests hold raw pointers to these files. Each file sits behind a unique_ptr, so its
  // address stays the same while the vector grows, and the vector has to live until fetch_parts is
  // done.
  std::vector<std::unique_ptr<DownloadFile>> files;
  std::vector<imap::ImapClient::PartRequest> requests;
  for (auto& p : parts) {
    // A bad section in the third part returns after two files were created; leaving the coroutine
    // removes both.
    if (!valid_part_section(p.section)) co_return model::fail(AppError::invalid("invalid part section"));
    auto file = DownloadFile::create(p.target, p.most);
    if (!file) co_return model::fail(std::move(file.error()));
    files.push_back(std::move(*file));
    requests.push_back({p.section, p.encoding, files.back().get()});
  }
  auto written = co_await fetch_parts(*channel, *store, folder_id, uid, std::move(requests));
  if (!written) co_return model::fail(std::move(written.error()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Results are matched to files by position. A part without a count is not kept, so its file
    // goes when the vector is destroyed.
    if (!(*written)[i]) continue;
    // Not synced: each file is copied into the blob cache and removed at once.
    if (auto kept = files[i]->keep(false); !kept) co_return model::fail(std::move(kept.error()));
  }
  co_return *written;
}

}  // namespace morvane::engine
