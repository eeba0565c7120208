#include "morvane/shell/setup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "morvane/demo/config.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/trace.hpp"

namespace morvane::shell {

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<backend::Backend> g_backend;

std::string io_text(int err) { return model::AppError::from_errno(err).message; }

void publish_backend(std::shared_ptr<backend::Backend> b) {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = std::move(b);
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(io_text(errno ? errno : ENOENT));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(io_text(EIO));
  return bytes;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<StartedEngine, model::AppError> start_engine(EngineConfig config) {
  auto started = engine::Engine::start(std::move(config), engine::TaskStart::held);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<engine::Engine> e = *started;
  StartedEngine out;
  out.backend = e;
  out.start_tasks = [e] { e->release_tasks(); };
  out.shutdown = [e] { e->shutdown(); };
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const Getenv& getenv) {
  if (auto xdg = getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "morvane";
  }
  if (auto home = getenv("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / "morvane";
  }
  return std::unexpected(std::string("could not resolve the application data folder: neither XDG_DATA_HOME nor HOME is set"));
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st{};
      if (::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return std::unexpected(io_text(ENOTDIR));
    }
    return std::unexpected(io_text(errno));
  }
  return {};
}

StartedLog start_log(const std::filesystem::path& app_data_dir, const Getenv& getenv, int stderr_fd) {
  auto level_var = getenv("MORVANE_LOG");
  runtime::LogFileOptions options;
  options.path = app_data_dir / kLogFileName;
  options.level = runtime::log_level_from(level_var ? std::optional<std::string_view>(*level_var)
                                                    : std::nullopt);
  options.stderr_fd = stderr_fd;
  StartedLog out;
  auto opened = runtime::LogFile::open(options);
  if (!opened) {
    out.file_error = opened.error();
    options.path.clear();
    opened = runtime::LogFile::open(options);
  }
  if (opened) {
    out.log = *opened;
    runtime::set_trace_sink(out.log->sink());
  }
  return out;
}

std::expected<std::shared_ptr<commands::AppState>, std::string> setup(const SetupInput& input,
                                                                      const BackendFactory& factory) {
  auto app_data = resolve_app_data_dir(input.getenv);
  if (!app_data) return std::unexpected(app_data.error());
  if (auto made = create_private_dirs(*app_data); !made) return std::unexpected(made.error());

  std::shared_ptr<backend::Backend> backend;
  std::function<void()> start_tasks;
  auto backend_var = input.getenv("MORVANE_BACKEND");
  if (demo::selects_mock_backend(backend_var ? std::optional<std::string_view>(*backend_var) : std::nullopt)) {
    auto scale_var = input.getenv("MORVANE_MOCK_SCALE");
    const double scale = demo::mock_scale(scale_var ? std::optional<std::string_view>(*scale_var) : std::nullopt);
    runtime::trace(runtime::TraceLevel::Info, "shell", "demo backend",
                   {{"scale", fmt::format("{}", scale)}});
    backend = factory.mock(scale);
  } else {
    EngineConfig config;
    if (auto dir = input.getenv("MORVANE_DATA_DIR")) {
      config.data_dir = *dir;
    } else {
      config.data_dir = *app_data / "data";
    }
    if (auto made = create_private_dirs(config.data_dir); !made) return std::unexpected(made.error());
    auto secrets = input.getenv("MORVANE_SECRETS");
    if (secrets && *secrets == "memory") {
      config.secrets = std::make_shared<engine::MemorySecrets>();
    } else {
      config.secrets = std::make_shared<engine::KeyringSecrets>();
    }
    if (input.resource_dir) {
      auto fontmap = *input.resource_dir / "fonts" / "fontmap.json";
      struct stat st{};
      if (::stat(fontmap.c_str(), &st) == 0) config.fontmap_path = fontmap;
    }
    if (auto ca = input.getenv("MORVANE_EXTRA_CA")) {
      auto bytes = read_whole_file(*ca);
      if (!bytes) return std::unexpected(bytes.error());
      runtime::trace(runtime::TraceLevel::Info, "shell", "extra trusted certificates",
                     {{"file", *ca}});
      config.extra_ca = std::move(*bytes);
    }
    config.app_version = input.app_version;
    config.git_commit = "unknown";
    config.large_folder_messages = 5000;
    config.start_tasks = true;  // held by the factory until set-up has subscribed
    const std::string config_dir = config.data_dir.string();
    auto started = factory.engine(std::move(config));
    if (!started) return std::unexpected("opening the mail store: " + started.error().message);
    runtime::trace(runtime::TraceLevel::Info, "shell", "mail engine started",
                   {{"data_dir", config_dir}});
    backend = std::move(started->backend);
    start_tasks = std::move(started->start_tasks);
    if (started->shutdown && input.at_exit) input.at_exit(std::move(started->shutdown));
  }

  publish_backend(backend);
  // Subscribed before any account task runs, so that their first events reach the windows.
  auto events = backend->subscribe();
  if (input.on_events) input.on_events(std::move(events));
  if (start_tasks) start_tasks();

  auto state = std::make_shared<commands::AppState>();
  state->staging_dir = *app_data / "staging";
  // Uploads of an earlier run can never be continued: their files go before any page runs.
  commands::clear_staging(state->staging_dir);
  state->backend = backend;
  state->requests = std::make_shared<ipc::WindowRequests>();
  state->executor = input.executor;
  state->blocking = input.blocking;
  commands::manage(state);
  return state;
}

std::shared_ptr<backend::Backend> shared_backend() {
  std::lock_guard lock(g_backend_mutex);
  return g_backend;
}

}  // namespace morvane::shell
