// Self-contained bundles and their installation. A bundle is the folder <prefix> holding bin/,
// share/ and the marker file "morvane.bundle" (the bundle's version). An update of a bundle is a
// ustar archive compressed with Brotli, of regular files and folders with relative names only.
// Installing unpacks it into a fresh sibling folder, syncs it, and exchanges the two folders in
// one step, so the installed program is whole before and after; the old one stays as
// <prefix>.old until the next install. Blocking; call from the blocking pool or at exit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/updates/minisign.hpp"
#include "morvane/updates/updates.hpp"

namespace morvane::updates {

inline constexpr std::string_view kBundleMarker = "morvane.bundle";

struct BundleLimits {
  std::uint64_t max_total = std::uint64_t{2} << 30;  // unpacked bytes
  std::uint64_t max_file = std::uint64_t{1} << 30;
  std::size_t max_entries = 65536;
};

// The bundle the program `exe` runs from (<prefix>/bin/<exe>), when <prefix> holds the marker
// and the user may write to it and to its parent folder; none otherwise (the build tree, a
// package manager's install).
std::optional<std::filesystem::path> find_bundle_prefix(const std::filesystem::path& exe);

// Unpacks the tar.br stream read from `fd` into the empty folder `into`; every file and folder
// is synced. Refuses links, devices, absolute names, "..", and passing the limits.
std::expected<void, std::string> unpack_bundle(int fd, const std::filesystem::path& into, const BundleLimits& limits);

// Unpacks into a fresh folder beside `prefix`, checks that it holds bin/morvane and the marker,
// and exchanges it with `prefix`; the old folder becomes <prefix>.old. On failure `prefix` is
// untouched and the fresh folder removed.
std::expected<void, std::string> install_bundle(int fd, const std::filesystem::path& prefix,
                                                const BundleLimits& limits);

// Re-reads the whole file of `fd` and verifies it against the staged update's signature (and
// its version when `require_version`); the file is left at its start.
std::expected<void, std::string> verify_file(int fd, const PublicKey& key, const StagedUpdate& staged,
                                             bool require_version);

// The installer of a bundle at `prefix`: verify the staged bytes, then install_bundle.
Installer bundle_installer(std::filesystem::path prefix, PublicKey key, bool require_version,
                           BundleLimits limits = {});

}  // namespace morvane::updates
