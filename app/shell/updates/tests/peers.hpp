// The peers of the updater's tests: minisign for signatures, brotli and tar for bundles.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <sodium.h>

// Set by the build (morvane_build_paths in CMake), or as -D definitions by the benchmarks.
#ifndef MORVANE_MINISIGN
extern const char MORVANE_MINISIGN[];
#endif

namespace morvane::updates::testing {

inline void sh(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) throw std::runtime_error("command failed: " + command);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made by the CLI, without a password.
struct KeyPair {
  std::filesystem::path pub, sec;

  static KeyPair make(const std::filesystem::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    sh(std::string(MORVANE_MINISIGN) + " -G -W -f -p " + k.pub.string() + " -s " + k.sec.string() + " >/dev/null");
    return k;
  }
  // The pair `name` that already lies in `dir`.
  static KeyPair in(const std::filesystem::path& dir, const std::string& name) {
    return {dir / (name + ".pub"), dir / (name + ".key")};
  }
  // The settings' form: base64 of the public key file.
  std::string setting() const { return base64(read_file(pub)); }

  // The feed's form of a signature of `file`: base64 of the .minisig file.
  std::string sign(const std::filesystem::path& file, const std::string& trusted, bool legacy = false) const {
    const auto sig = file.string() + ".minisig";
    sh(std::string(MORVANE_MINISIGN) + " -S -s " + sec.string() + " -m " + file.string() + " -x " + sig +
       " -t '" + trusted + "'" + (legacy ? " -l" : "") + " </dev/null >/dev/null");
    return base64(read_file(sig));
  }
};

}  // namespace morvane::updates::testing
