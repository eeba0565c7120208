// nginx serving a folder over HTTPS on a free 127.0.0.1 port, with a throwaway CA made by the
// openssl CLI, for as long as the object lives. Every request's URI goes to a log the test reads.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.hpp"

// Passed to posix_spawn, so nginx runs with the test's own environment.
extern char** environ;

// Set by the build (morvane_build_paths in CMake), or as -D definitions by the benchmarks.
#ifndef MORVANE_NGINX
extern const char MORVANE_NGINX[];
#endif
#ifndef MORVANE_OPENSSL
extern const char MORVANE_OPENSSL[];
#endif

namespace morvane::updates::testing {

// Owns one nginx child process. The constructor makes the certificates, writes a configuration and
// starts nginx, and the destructor stops it, which is why the class can't be copied. A failing
// openssl command throws, but an nginx that doesn't start leaves an object whose up() is false, so
// a test must ask up() before it uses a URL.
class HttpsServer {
 public:
  // `extra` is placed inside the server block (locations of the test).
  HttpsServer(const std::filesystem::path& root, const std::string& extra = "") : dir_(root / "nginx") {
    namespace fs = std::filesystem;
    // Creates dir_ as well, which has to exist before the certificates and nginx.conf are written
    // into it.
    fs::create_directories(dir_ / "logs");
    fs::create_directories(root / "www");
    www_ = root / "www";
    make_certificates();
    // free_port() gives its port back before nginx binds it, so another process may take it in
    // between; each new attempt picks another port and rewrites the configuration.
    for (int attempt = 0; attempt < 8 && pid_ < 0; ++attempt) {
      port_ = free_port();
      const auto d = dir_.string();
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before nginx reads it. With "daemon off" and "master_process off" the spawned pid is the
      // single server process, so signalling and reaping that pid is enough. The log, pid and temp
      // paths all lie below dir_, which keeps nginx out of its compiled-in folders.
      std::ofstream(dir_ / "nginx.conf")
          << "daemon off; master_process off; pid " << d << "/nginx.pid;\n"
          << "error_log " << d << "/logs/error.log;\n"
          << "events {}\nhttp {\n"
          << "  log_format uri '$request_uri';\n"
          << "  access_log " << d << "/logs/access.log uri;\n"
          << "  client_body_temp_path " << d << "/t1; proxy_temp_path " << d << "/t2; fastcgi_temp_path " << d
          << "/t3; uwsgi_temp_path " << d << "/t4; scgi_temp_path " << d << "/t5;\n"
          << "  types { application/json json; }\n  default_type application/octet-stream;\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
          << "    ssl_certificate " << d << "/server.pem; ssl_certificate_key " << d << "/server.key;\n"
          << "    root " << www_.string() << ";\n"
          << "    location = /none { return 204; }\n"
          << "    location = /to-http { return 302 http://127.0.0.1:" << port_ << "/bundle; }\n"
          << "    location = /to-feed { return 302 /feed.json; }\n"
          << extra << "  }\n}\n";
      // Named strings, because argv holds pointers into them until posix_spawn has been called.
      std::string conf = (dir_ / "nginx.conf").string(), prefix = d + "/", err = d + "/logs/error.log";
      std::vector<char*> argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), prefix.data(),
                                 const_cast<char*>("-e"), err.data(), const_cast<char*>("-c"), conf.data(), nullptr};
      pid_t pid = -1;
      // posix_spawn returns an error number directly. Returning here leaves pid_ at -1, and
      // further attempts would run the same program.
      if (posix_spawn(&pid, MORVANE_NGINX, nullptr, nullptr, argv.data(), environ) != 0) return;
      // Up to 200 polls with 10 ms sleeps, so about two seconds for nginx to start listening.
      for (int i = 0; i < 200; ++i) {
        if (listening()) {
          pid_ = pid;
          break;
        }
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) break;  // the port was taken
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (pid_ < 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~HttpsServer() {
    // The guard matters: kill with a pid of -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child and ensures it has stopped writing below dir_ before the
    // caller removes that folder.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool up() const { return pid_ > 0; }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string http_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  const std::filesystem::path& www() const { return www_; }
  std::string ca_pem() const { return read_file(dir_ / "ca.pem"); }
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string error_log() const { return read_file(dir_ / "logs" / "error.log"); }

  // The request URIs once at least `expected` are logged (nginx writes each line after its
  // answer has gone out) and no further one came for a moment.
  std::vector<std::string> requests(std::size_t expected = 0) const {
    // Gives up after about two seconds and returns what is there, so a missing request shows up as
    // a failed comparison in the test and not as a hang.
    for (int i = 0; i < 200 && read_log().size() < expected; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Leaves time for a surplus request to be logged, so a test that counts requests notices one
    // too many.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read_log();
  }

 private:
  // Reads the whole log from its start on each call; a log that can't be opened gives an empty
  // list.
  std::vector<std::string> read_log() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "logs" / "access.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void make_certificates() {
    const std::string d = dir_.string();
    const std::string ossl = MORVANE_OPENSSL;
    write_file(dir_ / "server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // The order is fixed: the self-signed CA first, then the server's key and request, and last
    // the signing, which needs the files of both. Each sh() throws if its command fails.
    sh(ossl + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Morvane Test CA'" +
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign" + " -keyout " + d +
       "/ca.key -out " + d + "/ca.pem 2>/dev/null");
    sh(ossl + " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
       "/server.key -out " + d + "/server.csr 2>/dev/null");
    sh(ossl + " x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial" +
       " -days 2 -extfile " + d + "/server.ext -out " + d + "/server.pem 2>/dev/null");
  }

  // Binding to port 0 (sin_port is left zero) makes the kernel choose a free port, and getsockname
  // reads back which one. The socket is closed again so that nginx can bind the port.
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
  }

  // Tests the port by opening a plain TCP connection and closing it at once, without a TLS
  // handshake.
  bool listening() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }

  std::filesystem::path dir_, www_;
  int port_ = 0;
  // Stays -1 until nginx has answered on its port; up() and the destructor rely on that.
  pid_t pid_ = -1;
};

}  // namespace morvane::updates::testing
