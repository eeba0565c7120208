#include "morvane/runtime/thread_name.hpp"

#include <pthread.h>

namespace morvane::runtime {

std::string cut_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameMax) return std::string(name);
  std::size_t n = kThreadNameMax;
  // Step back over continuation bytes to the start of the sequence that would be split.
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

void set_current_thread_name(std::string_view name) {
  std::string cut = cut_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace morvane::runtime
