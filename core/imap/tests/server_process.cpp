#include "server_process.hpp"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace morvane::imap::testing {

namespace fs = std::filesystem;

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

namespace {

// Inodes of the sockets listening on 127.0.0.1:port (or on any address at that port).
std::set<std::string> listening_inodes(std::uint16_t port) {
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want_local[16], want_any[16];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", port);
  std::snprintf(want_any, sizeof want_any, "00000000:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && (local == want_local || local == want_any)) out.insert(inode);
  }
  return out;
}

// Whether one of the process's open files is one of these sockets.
bool holds_any(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

}  // namespace

bool listens_on(pid_t pid, std::uint16_t port) {
  const auto inodes = listening_inodes(port);
  return !inodes.empty() && holds_any(pid, inodes);
}

std::string_view not_started_reason(ListenOutcome outcome) {
  switch (outcome) {
    case ListenOutcome::Ours: return "it listens";
    case ListenOutcome::Taken: return "its port was taken by another process";
    case ListenOutcome::Gone: return "it exited";
    case ListenOutcome::TimedOut: break;
  }
  return "it does not listen";
}

ListenOutcome wait_for_listener(const std::function<pid_t()>& master, const std::function<bool()>& alive,
                                std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int foreign = 0;  // polls in a row that found another process on the port
  while (std::chrono::steady_clock::now() < end) {
    if (!alive()) return ListenOutcome::Gone;
    if (const pid_t pid = master(); pid > 0) {
      const auto inodes = listening_inodes(port);
      if (!inodes.empty() && holds_any(pid, inodes)) return ListenOutcome::Ours;
      // Ours cannot bind a port another process listens on; a few polls let a listener that
      // was just closing go first.
      foreign = inodes.empty() ? 0 : foreign + 1;
      if (foreign >= 4) return ListenOutcome::Taken;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ListenOutcome::TimedOut;
}

}  // namespace morvane::imap::testing
