// The about, licence and print commands (app_info.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "frame.hpp"
#include "morvane/ipc/attachments.hpp"

namespace morvane::commands {

// The licence files of "licences" then "fonts-licences" under the resource folder, sorted by
// their lower-cased names (stable). Blocking.
std::vector<ipc::LicenceEntry> read_licences(const std::filesystem::path& resource_dir);
// "linux" and the architecture the program was built for.
std::string about_os();

boost::asio::awaitable<void> run_app_about(detail::Call c);
boost::asio::awaitable<void> run_licences_list(detail::Call c);
boost::asio::awaitable<void> run_app_print(detail::Call c);

}  // namespace morvane::commands
