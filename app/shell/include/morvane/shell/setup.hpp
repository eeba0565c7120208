// The program's set-up: where it keeps its data, which secret store and which backend it uses,
// the one Backend and the state every command reads. Runs once, on the main thread, after the
// main window exists; touches no GTK. The backend is made by an injected factory so that tests
// can see what the engine would be given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "morvane/backend/backend.hpp"
#include "morvane/commands/app_state.hpp"
#include "morvane/engine/engine_config.hpp"
#include "morvane/model/error.hpp"
#include "morvane/runtime/log_file.hpp"

namespace morvane::runtime {
template <class T>
class BroadcastReceiver;
class BlockingPool;
}  // namespace morvane::runtime

namespace morvane::shell {

// What set-up hands to the engine when it starts it; `secrets` is MemorySecrets or
// KeyringSecrets as MORVANE_SECRETS says.
using EngineConfig = engine::EngineConfig;

struct StartedEngine {
  std::shared_ptr<backend::Backend> backend;
  std::function<void()> start_tasks;  // starts the account tasks held until set-up subscribed
  std::function<void()> shutdown;     // stops the accounts and waits for their tasks, at exit
};

struct BackendFactory {
  std::function<std::expected<StartedEngine, model::AppError>(EngineConfig)> engine;
  std::function<std::shared_ptr<backend::Backend>(double scale)> mock;
};

// The engine factory of the program: Engine::start with the account tasks held, so that
// set-up can subscribe before any of them runs.
std::expected<StartedEngine, model::AppError> start_engine(EngineConfig config);

using Getenv = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

struct SetupInput {
  Getenv getenv = process_env;
  std::optional<std::filesystem::path> resource_dir;  // none when it cannot be resolved
  std::string app_version;
  // Takes the backend's event subscription (the event bridge); runs before any account task.
  std::function<void(runtime::BroadcastReceiver<backend::CoreEvent>)> on_events;
  // Takes what must run at exit (the engine's shutdown); not called for the demo backend.
  std::function<void(std::function<void()>)> at_exit;
  // The shell's run time, on which the commands run and do their blocking file work.
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::BlockingPool> blocking;
};

// $XDG_DATA_HOME/morvane, else $HOME/.local/share/morvane; an error text when neither is usable.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const Getenv& getenv);

// Creates `dir` and its missing parents; each folder it creates is 0700. The I/O error's text
// on failure.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// The file of the program's log in the application data folder, and its rotated copies beside it.
inline constexpr const char* kLogFileName = "morvane.log";

// Starts the program's log: the engine's and the shell's traces at the level MORVANE_LOG names
// (info by default) go to `stderr_fd` and to kLogFileName in `app_data_dir`. When the file
// cannot be opened the traces still go to `stderr_fd`, and the reason is returned beside the
// log. The log stays installed until the process ends.
struct StartedLog {
  std::shared_ptr<runtime::LogFile> log;
  std::optional<std::string> file_error;
};
StartedLog start_log(const std::filesystem::path& app_data_dir, const Getenv& getenv, int stderr_fd = 2);

// Why the program cannot start: the line for standard error and the log, and what the dialog
// tells the user before the program ends.
struct StartFailure {
  std::string message;   // printed after the start-up failure prefix
  std::string headline;  // what went wrong, in plain words
  std::string path;      // the file or folder it concerns; empty when none
  std::string advice;    // what the user can do about it
};

// The certificates MORVANE_EXTRA_CA names: the file's bytes when they hold at least one PEM
// certificate and nothing unreadable.
std::expected<std::string, StartFailure> read_extra_ca(const std::filesystem::path& path);

// 0 when a file can be made in the folder, else the error number.
int folder_write_error(const std::filesystem::path& dir);

// The data folder, created when missing; refused when the user cannot write to it.
std::expected<void, StartFailure> prepare_data_dir(const std::filesystem::path& dir);

// The failure of an engine that did not start, told by what its files show: app.db or the Local
// Folders store damaged or from a newer build, else the data folder in general.
StartFailure engine_start_failure(const std::filesystem::path& data_dir, const model::AppError& error);

// The whole set-up. On success the AppState is registered (commands::manage) and returned, and
// the backend is published in shared_backend().
std::expected<std::shared_ptr<commands::AppState>, StartFailure> setup(const SetupInput& input,
                                                                       const BackendFactory& factory);

// The backend once set-up has published it (null before); written once.
std::shared_ptr<backend::Backend> shared_backend();

}  // namespace morvane::shell
