/*
 * Turns a web view's scheme request into a plain SchemeCall and, through its respond callback,
 * turns the answer back into a platform reply.
 */
#include "morvane/shell/schemes.hpp"

#include <glib.h>

namespace morvane::shell {

void serve_morvane_scheme(platform::SchemeRequest request, const SchemeEnv& env) {
  SchemeCall call;
  call.uri = request.uri();
  call.path = request.path();
  call.range = request.header("Range");
  // The request is captured by value, since the answer may come after this function has returned.
  call.respond = [request](SchemeResponse response) {
    platform::SchemeReply reply;
    reply.status = response.status;
    for (auto& [name, value] : response.headers) {
      // The first content type, in any letter case, gets its own field.
      if (reply.content_type.empty() && g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        reply.content_type = std::move(value);
      } else {
        reply.headers.emplace_back(std::move(name), std::move(value));
      }
    }
    reply.body = std::move(response.body);
    request.respond(std::move(reply));
  };
  handle_scheme_request(std::move(call), env);
}

}  // namespace morvane::shell
