// The entry point of the morvane:// scheme: emoji requests go to the pack on the blocking pool,
// every other request to the blob and photo protocol on the shell's run time, or is answered
// 503 "starting" at once while set-up has not published the backend yet. GTK-free: the
// platform glue turns a WebKit request into a SchemeCall and its reply back.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "morvane/backend/backend.hpp"
#include "morvane/shell/blob_protocol.hpp"

namespace morvane::shell {

class EmojiPackSlot;

struct SchemeCall {
  std::string uri;
  std::string path;                  // of the URI; a query, if present, is cut off here
  std::optional<std::string> range;  // the Range header, when the request had one
  std::function<void(SchemeResponse)> respond;  // called once, from any thread
};

// What the handler serves from. The executor and the pool must outlive every request.
struct SchemeEnv {
  boost::asio::any_io_executor executor;
  runtime::BlockingPool* blocking = nullptr;
  std::optional<std::filesystem::path> resource_dir;
  // Empty: shared_backend().
  std::function<std::shared_ptr<backend::Backend>()> backend;
  // Empty: the catalog of the registered command state, when there is one.
  std::function<std::shared_ptr<commands::AttachmentCatalog>()> catalog;
  // Null: the process's slot.
  EmojiPackSlot* emoji = nullptr;
  BlobFileHooks hooks;
};

// Returns at once; the reply comes later from another thread, except "starting".
void handle_scheme_request(SchemeCall call, const SchemeEnv& env);

}  // namespace morvane::shell
