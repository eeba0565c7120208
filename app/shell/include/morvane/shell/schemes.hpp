// The answers of the program's two schemes: morvane-app://localhost/ serves the embedded
// front-end; morvane://localhost/ serves blobs, photos and emoji once those services exist.
// Safe to call from any thread.
#pragma once

#include <string>

#include "morvane/platform/scheme.hpp"

namespace morvane::shell {

platform::SchemeReply app_scheme_reply(const std::string& uri, const std::string& path);
platform::SchemeReply blob_scheme_reply(const std::string& path);

}  // namespace morvane::shell
