// The private copies attachment_open hands to other applications live in folders of their own
// under AppState::open_dir. Nothing tells when the receiving application has finished with a
// copy, so the program removes the copies that are older than a day when it starts and when it
// ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace morvane::commands {

inline constexpr std::chrono::hours kOpenedCopyLifetime{24};

// Removes every entry of `open_dir` last changed more than `older_than` ago (links are removed,
// never followed). Does nothing unless `open_dir` is a real folder owned by this user. Returns
// how many entries went; failures are skipped.
std::size_t sweep_opened_copies(const std::filesystem::path& open_dir, std::chrono::seconds older_than);

}  // namespace morvane::commands
