// Where HTTP answer bodies are kept: in memory, within a budget that every client given the
// same AnswerBudget shares, or in an unnamed temporary file once the budget is spent.
//
// Thread safety: AnswerBudget is safe to share between threads and clients. AnswerShare and
// SpooledBody belong to one answer and are used by one thread at a time; a finished
// SpooledBody may be mapped from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace morvane::eas {

// Bytes of answer bodies that may sit in memory at once, and the folder for those that do not
// fit. The folder must be private to the user; files there have no name and mode 0600.
class AnswerBudget {
 public:
  AnswerBudget(std::size_t limit, std::filesystem::path spool_dir)
      : limit_(limit), spool_dir_(std::move(spool_dir)) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  std::size_t limit() const { return limit_; }
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  const std::filesystem::path& spool_dir() const { return spool_dir_; }

  // Takes `n` bytes when that many are left; nothing otherwise.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);

 private:
  const std::size_t limit_;
  const std::filesystem::path spool_dir_;
  std::atomic<std::size_t> used_{0};
};

// What one answer holds of a budget; all of it goes back when the share is dropped.
class AnswerShare {
 public:
  AnswerShare() = default;
  explicit AnswerShare(std::shared_ptr<AnswerBudget> budget) : budget_(std::move(budget)) {}
  AnswerShare(AnswerShare&& other) noexcept;
  AnswerShare& operator=(AnswerShare&& other) noexcept;
  ~AnswerShare() { release(); }

  // Holds `total` bytes in all, taking only the difference; false (and unchanged) when the
  // budget has not enough left. A share without a budget always grows.
  bool grow_to(std::size_t total);
  void release();
  std::size_t held() const { return held_; }

 private:
  std::shared_ptr<AnswerBudget> budget_;
  std::size_t held_ = 0;
};

// A read-only mapping of a spooled body, undone when dropped.
class MappedBody {
 public:
  MappedBody() = default;
  MappedBody(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  MappedBody(MappedBody&& other) noexcept;
  MappedBody& operator=(MappedBody&& other) noexcept;
  ~MappedBody();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// An answer body in a temporary file that has no name (or loses it at once), so nothing is
// left behind when the process ends, however it ends.
class SpooledBody {
 public:
  // Fails with a text naming what went wrong.
  static std::expected<std::unique_ptr<SpooledBody>, std::string> create(
      const std::filesystem::path& dir);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  std::expected<void, std::string> append(std::span<const std::uint8_t> data);
  std::uint64_t size() const { return size_; }
  // The whole body; fails only when the file cannot be mapped.
  std::expected<MappedBody, std::string> map() const;

 private:
  explicit SpooledBody(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace morvane::eas
