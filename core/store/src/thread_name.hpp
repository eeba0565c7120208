// Names the calling thread, cut to the 15 bytes that /proc/self/task/*/comm holds.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace morvane::store {

inline void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace morvane::store
