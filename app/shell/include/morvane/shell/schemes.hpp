// The answers of the program's two schemes: morvane-app://localhost/ serves the embedded
// front-end; morvane://localhost/ serves blobs, photos and emoji once those services exist.
// Safe to call from any thread.
#pragma once

#include <string>

#include "morvane/platform/scheme.hpp"
#include "morvane/shell/scheme_handler.hpp"

namespace morvane::shell {

platform::SchemeReply app_scheme_reply(const std::string& uri, const std::string& path);
// Hands the request to handle_scheme_request; its reply goes back to WebKit once.
void serve_morvane_scheme(platform::SchemeRequest request, const SchemeEnv& env);

}  // namespace morvane::shell
