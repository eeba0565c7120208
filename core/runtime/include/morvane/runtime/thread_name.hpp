// Names of the threads the runtime makes. The kernel keeps 15 bytes of a thread's name (what
// /proc/self/task/*/comm shows); longer names are cut to fit.
#pragma once

#include <string>
#include <string_view>

namespace morvane::runtime {

inline constexpr std::size_t kThreadNameMax = 15;

// The first 15 bytes of `name`, shortened further so that no UTF-8 sequence is split.
std::string cut_thread_name(std::string_view name);

// Names the calling thread (cut to fit).
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel holds it.
std::string current_thread_name();

}  // namespace morvane::runtime
