// Opener: hands a local file to the desktop's default application for its type. The GIO one
// asks g_app_info_launch_default_for_uri and returns once the desktop has taken the request;
// the recording one keeps what it was asked, for tests. Both are safe from any thread; the GIO
// one blocks briefly, so call it from a blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morvane::commands {

// Why the desktop refused: its message and code.
struct OpenFailure {
  std::string message;
  int code = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // None on success.
  virtual std::optional<OpenFailure> open(const std::filesystem::path& file) = 0;
  // A web address, for the user's browser; none on success.
  virtual std::optional<OpenFailure> open_uri(const std::string& uri) = 0;
};

std::shared_ptr<Opener> make_gio_opener();

class RecordingOpener : public Opener {
 public:
  std::optional<OpenFailure> open(const std::filesystem::path& file) override {
    std::lock_guard lock(mtx_);
    opened_.push_back(file);
    return refusal_;
  }
  std::optional<OpenFailure> open_uri(const std::string& uri) override {
    std::lock_guard lock(mtx_);
    opened_.push_back(uri);
    return refusal_;
  }
  // Later calls are refused so (still recorded).
  void refuse(OpenFailure f) {
    std::lock_guard lock(mtx_);
    refusal_ = std::move(f);
  }
  std::vector<std::filesystem::path> opened() const {
    std::lock_guard lock(mtx_);
    return opened_;
  }

 private:
  mutable std::mutex mtx_;
  std::vector<std::filesystem::path> opened_;
  std::optional<OpenFailure> refusal_;
};

}  // namespace morvane::commands
