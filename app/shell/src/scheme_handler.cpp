/*
 * Answers scheme requests by path: emoji paths go to the blocking pool, and others to a coroutine
 * for blobs and photos. Overrides in the environment win over the shared objects. The respond
 * callback moves into whichever branch answers.
 */
#include "morvane/shell/scheme_handler.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "morvane/commands/app_state.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/shell/emoji_protocol.hpp"
#include "morvane/shell/setup.hpp"

namespace morvane::shell {

void handle_scheme_request(SchemeCall call, const SchemeEnv& env) {
  // "/a?x=1#y" is matched as "/a", while the blob route gets the full URI.
  std::string path = call.path.substr(0, call.path.find_first_of("?#"));
  if (path.empty()) path = "/";

  if (auto key = parse_emoji_path(path)) {
    EmojiPackSlot* slot = env.emoji ? env.emoji : &emoji_pack();
    boost::asio::post(env.blocking->get_executor(),
                      [slot, dir = env.resource_dir, k = std::string(*key), respond = std::move(call.respond)] {
                        respond(emoji_response(slot->get(dir), k));
                      });
    return;
  }

  std::shared_ptr<backend::Backend> backend = env.backend ? env.backend() : shared_backend();
  if (!backend) {
    call.respond(text_response(503, "starting"));
    return;
  }
  BlobServices services;
  services.blocking = env.blocking;
  if (env.catalog) {
    services.catalog = env.catalog();
  } else if (auto state = commands::managed()) {
    services.catalog = state->attachments;
  }
  services.hooks = env.hooks;
  services.fetches = blob_fetches();
  SchemeRequestInfo info{std::move(call.uri), std::move(call.range)};
  boost::asio::co_spawn(env.executor, blob_or_photo_response(std::move(backend), std::move(info), std::move(services)),
                        [respond = std::move(call.respond)](std::exception_ptr e, SchemeResponse r) {
                          // An exception becomes a plain 500, so the request still gets an answer.
                          respond(e ? text_response(500, "internal error") : std::move(r));
                        });
}

}  // namespace morvane::shell
