/*
 * Keeps answer bodies within a shared memory budget and gives those that do not fit a place on
 * disk. A share reserves bytes as it grows and returns them on release; a spooled body collects
 * its bytes in a nameless temporary file and is read back through a read-only mapping. The budget
 * is one atomic counter, so shares need no lock. Moving a share or mapping empties the source, so
 * nothing is returned or unmapped twice.
 */
#include "morvane/eas/answer_memory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace morvane::eas {

bool AnswerBudget::try_take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in used + n. With limit 100 and 70 used, taking
    // 40 fails because 70 > 60. A failed exchange reloads `used`, so the check runs again.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void AnswerBudget::give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

AnswerShare::AnswerShare(AnswerShare&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

AnswerShare& AnswerShare::operator=(AnswerShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

// Takes the new total, not an increment: growing from 4 to 10 reserves 6. A refusal leaves the
// held amount unchanged.
bool AnswerShare::grow_to(std::size_t total) {
  if (total <= held_) return true;
  if (budget_ && !budget_->try_take(total - held_)) return false;
  held_ = total;
  return true;
}

void AnswerShare::release() {
  if (budget_ && held_) budget_->give_back(held_);
  held_ = 0;
}

MappedBody::MappedBody(MappedBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedBody& MappedBody::operator=(MappedBody&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBody::~MappedBody() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int open_unnamed(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only errors that suggest O_TMPFILE is unsupported reach the fallback; others, such as a full
  // disk, are returned.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: make one and drop its name at once.
  std::string pattern = (dir / "answer-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<SpooledBody>, std::string> SpooledBody::create(
    const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected("no folder for temporary files");
  const int fd = open_unnamed(dir);
  if (fd < 0) return std::unexpected(errno_text("creating a temporary file"));
  return std::unique_ptr<SpooledBody>(new SpooledBody(fd));
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> SpooledBody::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    // A write may be partial, so the loop advances by what was accepted.
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("writing a temporary file"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<MappedBody, std::string> SpooledBody::map() const {
  // mmap rejects a zero length.
  if (size_ == 0) return MappedBody{};
  void* p = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (p == MAP_FAILED) return std::unexpected(errno_text("mapping a temporary file"));
  // Read once from start to end: pages behind the reader may go.
  ::madvise(p, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
  return MappedBody(static_cast<const std::uint8_t*>(p), static_cast<std::size_t>(size_));
}

}  // namespace morvane::eas
