/*
 * Brings the program up: finds and creates the application data folder, picks the demo backend or
 * the mail engine from the environment, and fills the state the commands work on. setup() runs the
 * steps in order and stops at the first failure with a StartFailure, which has a message and a
 * headline and, in many cases, a path and advice. The engine starts with its tasks held; its
 * backend is published and subscribed to before they are released, so that early events are not
 * lost. The published backend sits in one global behind a mutex, which shared_backend() reads.
 */
#include "morvane/shell/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "morvane/demo/config.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/schema.hpp"

namespace morvane::shell {

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<backend::Backend> g_backend;

std::string io_text(int err) { return model::AppError::from_errno(err).message; }

// The first backend published stays: a later call leaves it in place and drops its own argument.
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

StartFailure plain(std::string message) { return StartFailure{message, message, {}, {}}; }

constexpr std::string_view kCaAdvice =
    "Set MORVANE_EXTRA_CA to a file with the certificates to trust in PEM form (\"-----BEGIN CERTIFICATE-----\"), "
    "or unset it to trust the system's certificates alone.";

}  // namespace

// Returns the file's bytes unchanged. The certificates are parsed only to check them: a file with
// one good certificate followed by a broken one counts 1, ends on an error other than the end of
// the text, and is refused whole.
std::expected<std::string, StartFailure> read_extra_ca(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto failure = [&](std::string what, std::string headline) {
    return std::unexpected(StartFailure{fmt::format("MORVANE_EXTRA_CA {}: {}", shown, what), std::move(headline),
                                        shown, std::string(kCaAdvice)});
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return failure(io_text(err), "The certificate file named by MORVANE_EXTRA_CA does not exist.");
    return failure(io_text(err), "The certificate file named by MORVANE_EXTRA_CA cannot be read.");
  }
  // Linux lets a folder be opened for reading and fails only the read, so it is told apart before
  // the file is opened.
  if (S_ISDIR(st.st_mode)) {
    return failure(io_text(EISDIR), "MORVANE_EXTRA_CA names a folder, not a certificate file.");
  }
  // Cleared so that read_whole_file() does not report a value left by an earlier call.
  errno = 0;
  auto bytes = read_whole_file(path);
  if (!bytes) return failure(bytes.error(), "The certificate file named by MORVANE_EXTRA_CA cannot be read.");
  // The BIO reads from the string's own memory without copying it, so bytes must not be moved or
  // changed until the loop is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
                                                &BIO_free);
  int certificates = 0;
  while (bio) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    X509_free(x);
    ++certificates;
  }
  // Reading ends cleanly only at the end of the text; anything else is a certificate that is broken.
  const unsigned long err = ERR_peek_last_error();
  // OpenSSL reports the missing BEGIN line of a next certificate as an error too, so this one
  // reason is the normal end of the loop.
  const bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  // The queue belongs to the thread: left filled, a later OpenSSL call on it could be taken to
  // have failed.
  ERR_clear_error();
  if (certificates == 0) {
    return failure("no certificate in the file", "The file named by MORVANE_EXTRA_CA holds no certificate.");
  }
  if (err && !clean_end) {
    return failure("a certificate in the file cannot be read",
                   "A certificate in the file named by MORVANE_EXTRA_CA cannot be read.");
  }
  return std::move(*bytes);
}

int folder_write_error(const std::filesystem::path& dir) {
  // Tried, not asked (access() grants everything to root): a file made and removed again.
  std::string probe = (dir / ".write-check-XXXXXX").string();
  // mkstemp() writes the chosen name over the X's, so probe afterwards names the very file to
  // remove, and two runs at once get different names.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return errno;
  ::close(fd);
  ::unlink(probe.c_str());
  return 0;
}

// An existing folder passes the first step whatever its permissions, so the second one tries a
// write. Both give the same path and advice and differ in headline and cause.
std::expected<void, StartFailure> prepare_data_dir(const std::filesystem::path& dir) {
  constexpr std::string_view kAdvice =
      "Make the folder writable for your user, or set MORVANE_DATA_DIR to a folder you can write to.";
  if (auto made = create_private_dirs(dir); !made) {
    return std::unexpected(StartFailure{fmt::format("the data folder {}: {}", dir.string(), made.error()),
                                        "The data folder cannot be created.", dir.string(), std::string(kAdvice)});
  }
  if (const int err = folder_write_error(dir); err != 0) {
    return std::unexpected(StartFailure{fmt::format("the data folder {}: {}", dir.string(), io_text(err)),
                                        err == EROFS || err == EACCES || err == EPERM ? "The data folder is read-only."
                                                                      : "The data folder cannot be written.",
                                        dir.string(), std::string(kAdvice)});
  }
  return {};
}

// The error only supplies the message. The headline and advice come from looking at the two
// databases again after the failure: the account list first, then the store of the Local Folders,
// which is account 0.
StartFailure engine_start_failure(const std::filesystem::path& data_dir, const model::AppError& error) {
  StartFailure f;
  f.message = "opening the mail store: " + error.message;
  const auto app_db = data_dir / "app.db";
  const auto local = store::store_dir(data_dir, 0) / "account.db";
  const auto app_damage = store::diagnose_db(app_db, store::schema::kAppVersion);
  // The second file is diagnosed only when the first is in order, so at most one of the two
  // results is other than none.
  const auto local_damage =
      app_damage == store::StoreDamage::none ? store::diagnose_db(local, store::schema::kAccountVersion)
                                             : store::StoreDamage::none;
  if (app_damage == store::StoreDamage::newer_schema || local_damage == store::StoreDamage::newer_schema) {
    const bool app = app_damage != store::StoreDamage::none;
    f.path = (app ? app_db : local).string();
    f.headline = app ? "The account list was written by a newer version of Morvane."
                     : "The Local Folders were written by a newer version of Morvane.";
    f.advice = "Start the newer version of Morvane. To go on with this one, quit and move the file out of the "
               "data folder (keep it: the newer version can still read it); Morvane then starts " +
               std::string(app ? "without accounts." : "with empty Local Folders.");
  } else if (app_damage != store::StoreDamage::none) {
    f.path = app_db.string();
    f.headline = app_damage == store::StoreDamage::empty ? "The account list (app.db) is empty: its contents are lost."
                                                         : "The account list (app.db) is damaged.";
    f.advice = "Restore the file from a backup. Or move it out of the data folder: Morvane then starts without "
               "accounts, and each account you add again fetches its mail from the server anew.";
  } else if (local_damage != store::StoreDamage::none) {
    f.path = local.string();
    f.headline = "The Local Folders store is damaged.";
    f.advice = "Local Folders exist only on this computer. Restore the file from a backup, or move it out of its "
               "folder: Morvane then starts with empty Local Folders.";
  } else {
    f.path = data_dir.string();
    f.headline = "The mail data cannot be opened.";
    f.advice = "Check that the data folder and the files in it belong to you and can be written, and that the disk "
               "is not full.";
  }
  return f;
}

// A variable that is set but empty gives an empty string, not nullopt, so callers that need a
// value must test for both.
std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::expected<StartedEngine, model::AppError> start_engine(EngineConfig config) {
  // Held, so that no task runs until start_tasks is called. The backend and both functions share
  // ownership, which keeps the engine alive while any of them exists.
  auto started = engine::Engine::start(std::move(config), engine::TaskStart::held);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<engine::Engine> e = *started;
  StartedEngine out;
  out.backend = e;
  out.start_tasks = [e] { e->release_tasks(); };
  out.shutdown = [e] { e->shutdown(); };
  return out;
}

// A relative or empty value is passed over, not an error: XDG_DATA_HOME=data with HOME=/home/u
// gives /home/u/.local/share/morvane, while XDG_DATA_HOME=/srv/d gives /srv/d/morvane.
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const Getenv& getenv) {
  if (auto xdg = getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "morvane";
  }
  if (auto home = getenv("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / ".local" / "share" / "morvane";
  }
  return std::unexpected(std::string("could not resolve the application data folder: neither XDG_DATA_HOME nor HOME is set"));
}

// Makes the path one level at a time, for /a/b trying /, /a and /a/b. Mode 0700 applies to the
// folders made here; those already present keep theirs.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // mkdir() comes first and the check after, so a folder made by another process in between is
    // not a failure.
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

// A log file that cannot be opened does not stop the program: the reason is kept in file_error and
// the log is opened again without a path. If that fails too, log stays null and the trace sink is
// left as it was.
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

std::expected<std::shared_ptr<commands::AppState>, StartFailure> setup(const SetupInput& input,
                                                                       const BackendFactory& factory) {
  auto app_data = resolve_app_data_dir(input.getenv);
  if (!app_data) return std::unexpected(plain(app_data.error()));
  // Needed even when MORVANE_DATA_DIR points elsewhere, since the staging folder is placed here.
  if (auto made = create_private_dirs(*app_data); !made) return std::unexpected(plain(made.error()));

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
    if (auto ready = prepare_data_dir(config.data_dir); !ready) return std::unexpected(std::move(ready.error()));
    auto secrets = input.getenv("MORVANE_SECRETS");
    // Only the exact value memory picks MemorySecrets; unset or anything else means the keyring.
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
      auto bytes = read_extra_ca(*ca);
      // A certificate file that was asked for but cannot be used ends set-up before the engine is
      // started.
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      runtime::trace(runtime::TraceLevel::Info, "shell", "extra trusted certificates",
                     {{"file", *ca}});
      config.extra_ca = std::move(*bytes);
    }
    config.app_version = input.app_version;
    config.git_commit = "unknown";
    config.large_folder_messages = 5000;
    config.start_tasks = true;  // held by the factory until set-up has subscribed
    // Copied because config is moved into the factory, and both the failure report and the trace
    // need the folder afterwards.
    const std::filesystem::path config_dir = config.data_dir;
    auto started = factory.engine(std::move(config));
    if (!started) return std::unexpected(engine_start_failure(config_dir, started.error()));
    runtime::trace(runtime::TraceLevel::Info, "shell", "mail engine started",
                   {{"data_dir", config_dir.string()}});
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

// Null until setup() has published a backend. The caller gets a share of its own, so the backend
// stays alive after the lock is released.
std::shared_ptr<backend::Backend> shared_backend() {
  std::lock_guard lock(g_backend_mutex);
  return g_backend;
}

}  // namespace morvane::shell
