// Tells when the computer's network changes (a link, an address or a route comes or goes), from
// GIO's network monitor. A burst of changes (a Wi-Fi hand-over reports several) is told once,
// when it has been quiet for a moment. Main thread only; `changed` runs there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace morvane::platform {

class NetworkWatch {
 public:
  static std::unique_ptr<NetworkWatch> start(std::function<void()> changed,
                                             std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

 private:
  NetworkWatch(std::function<void()> changed, std::chrono::milliseconds quiet);
  static void on_network_changed(void* monitor, int available, void* self);
  static int on_quiet(void* self);

  std::function<void()> changed_;
  std::chrono::milliseconds quiet_;
  void* monitor_ = nullptr;
  unsigned long handler_ = 0;
  unsigned timer_ = 0;
};

}  // namespace morvane::platform
