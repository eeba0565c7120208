/*
 * Tests for the blob store, which streams bytes into a temporary file and then files them under
 * their SHA-256 in two levels of prefix folders. The first group works on bare folders and checks
 * names, sync order and what is left after a failed or killed write. Some of these tests install
 * hooks that choose the temporary names or record what is synced. The second group opens a Store
 * and checks the blobs table and the in-memory map of touched hashes, whose times a write job
 * later carries into the table.
 */
#include "morvane/store/blobs.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "morvane/store/store.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

namespace fs = std::filesystem;
using model::Result;

// Digests with OpenSSL directly, so the expected names do not rest on write_blob. The 32 digest
// bytes become 64 lowercase hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The coreutils tool's digest of a file.
std::string sha256sum_of(const fs::path& file) {
  // The path is put between single quotes for the shell, so it must not contain one itself.
  const std::string cmd = "sha256sum '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  // The tool prints the digest first and the file name after it, so reading just 64 characters
  // leaves the name out. If the tool cannot be run the result is shorter and matches no hash.
  char out[65] = {};
  const std::size_t n = std::fread(out, 1, 64, p);
  ::pclose(p);
  return std::string(out, n);
}

// Counts regular files at any depth and leaves folders out, so empty prefix folders do not matter.
// The tmp folder lies below blobs, so a count of blobs includes temporary files.
std::size_t files_under(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

struct BlobFixture : ::testing::Test {
  testing::TempDir tmp;
  // Built from tmp, which must therefore be declared first.
  BlobDirs dirs = *prepare_blob_dirs(tmp.path() / "blobs");
};

TEST_F(BlobFixture, NamesAreTheSha256AndEqualBytesAreStoredOnce) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  // 196625 bytes: three full pieces of 64 KiB and a tail of 17, so the last read is a short one.
  std::vector<std::uint8_t> big(3 * 65536 + 17);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<Case> cases = {
      {"empty", {}}, {"abc", {'a', 'b', 'c'}}, {"several chunks", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go in twice, once not durable and once durable; both calls must return the
    // same hash and size.
    auto a = write_blob(dirs, bytes_source(c.bytes), false);
    auto b = write_blob(dirs, bytes_source(c.bytes), true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->hash, sha256_hex(c.bytes));
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size, c.bytes.size());
    const fs::path p = blob_path(dirs, a->hash);
    // For example, a hash starting e3b0c4 lies in e3/b0 under its full name.
    EXPECT_EQ(p, dirs.blobs / a->hash.substr(0, 2) / a->hash.substr(2, 2) / a->hash);
    EXPECT_EQ(fs::file_size(p), c.bytes.size());
    EXPECT_EQ(sha256sum_of(p), a->hash);
    EXPECT_TRUE(blob_file_exists(dirs, a->hash));
  }
  // The well-known digest of no bytes, which checks the helper itself.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Six writes of three different contents leave three files.
  EXPECT_EQ(files_under(dirs.blobs), cases.size());
  EXPECT_TRUE(fs::is_empty(dirs.tmp));
}

// The temporary file is always a new one: a symbolic link planted at its name is neither
// followed nor written through, and the next name is tried.
TEST_F(BlobFixture, APlantedSymlinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = tmp.path() / "outside";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, dirs.tmp / "planted");
  std::vector<std::string> names = {"planted", "fresh"};
  std::vector<std::string> tried;
  set_blob_test_hooks(BlobTestHooks{[&] {
                                      // The number of names tried so far is the index of the next
                                      // one: 0 gives "planted", 1 gives "fresh". A third try would
                                      // throw from at().
                                      tried.push_back(names.at(tried.size()));
                                      return tried.back();
                                    },
                                    {}});
  const std::vector<std::uint8_t> bytes = {'x', 'y', 'z'};
  auto r = write_blob(dirs, bytes_source(bytes), true);
  // Cleared before the ASSERT below, which could leave the test while the hook still refers to its
  // local variables.
  set_blob_test_hooks(std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tried, names);
  EXPECT_EQ(sha256sum_of(blob_path(dirs, r->hash)), r->hash);
  EXPECT_EQ(sha256sum_of(outside), sha256_hex(std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // The link is left where it was, while "fresh" has left the folder because it became the blob.
  EXPECT_TRUE(fs::is_symlink(dirs.tmp / "planted"));
  EXPECT_FALSE(fs::exists(dirs.tmp / "fresh"));
}

// What a durable write syncs: the file, and every folder on its path, new or not; a blob that
// an earlier write stored without syncing is synced when it is written again durably.
TEST_F(BlobFixture, DurableWritesSyncTheFileAndEveryFolderOnItsPath) {
  std::vector<fs::path> synced;
  set_blob_test_hooks(BlobTestHooks{{}, [&](const fs::path& p) { synced.push_back(p); }});
  const std::vector<std::uint8_t> bytes = {'d', 'u', 'r'};
  const std::string hash = sha256_hex(bytes);
  const fs::path file = blob_path(dirs, hash);
  // Deepest folder first, in the order the syncs are expected.
  const std::vector<fs::path> folders = {file.parent_path(), file.parent_path().parent_path(), dirs.blobs};

  ASSERT_TRUE(write_blob(dirs, bytes_source(bytes), false));
  EXPECT_TRUE(synced.empty());
  ASSERT_TRUE(write_blob(dirs, bytes_source(bytes), true));  // already stored
  std::vector<fs::path> want = {file};
  want.insert(want.end(), folders.begin(), folders.end());
  // Five syncs: the temporary, the file already stored, and three folders. The hash is known only
  // once all bytes are read, so the temporary is synced before the duplicate is found.
  ASSERT_EQ(synced.size(), 5u);
  EXPECT_EQ(synced[0].parent_path(), dirs.tmp);  // its own temporary, before the name is known
  EXPECT_EQ(std::vector<fs::path>(synced.begin() + 1, synced.end()), want);

  synced.clear();
  const std::vector<std::uint8_t> other = {'n', 'e', 'w'};
  const fs::path other_file = blob_path(dirs, sha256_hex(other));
  ASSERT_TRUE(write_blob(dirs, bytes_source(other), true));  // new prefix folders
  set_blob_test_hooks(std::nullopt);
  // One fewer than before: the synced temporary itself becomes the blob, so the file needs no
  // second sync under its final name.
  ASSERT_EQ(synced.size(), 4u);
  EXPECT_EQ(synced[0].parent_path(), dirs.tmp);  // the data, before the rename
  EXPECT_EQ(std::vector<fs::path>(synced.begin() + 1, synced.end()),
            (std::vector<fs::path>{other_file.parent_path(), other_file.parent_path().parent_path(), dirs.blobs}));
}

TEST_F(BlobFixture, PathsOfTextsThatAreNotHashes) {
  // Ten hex digits in either case are taken and keep their case. Seven digits, an empty text or
  // one with a character that is not hex all map to the single name "invalid", so
  // "../../etc/passwd" still gives a path under dirs.blobs.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"3f9aABCD00", dirs.blobs / "3f" / "9a" / "3f9aABCD00"},
      {"ABCDEF0123", dirs.blobs / "AB" / "CD" / "ABCDEF0123"},
      {"abcdef1", dirs.blobs / "invalid"},
      {"../../etc/passwd", dirs.blobs / "invalid"},
      {"abcd/ef01234", dirs.blobs / "invalid"},
      {"abcdef01.tmp", dirs.blobs / "invalid"},
      {"", dirs.blobs / "invalid"},
  };
  for (const auto& [hash, want] : cases) {
    EXPECT_EQ(blob_path(dirs, hash), want) << hash;
  }
  EXPECT_FALSE(blob_file_exists(dirs, "../x"));
}

TEST_F(BlobFixture, AFailedStreamLeavesNoFile) {
  int calls = 0;
  ByteSource failing = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
    // Three full buffers are delivered before the fourth call fails, so the error arrives when
    // data has already been taken in.
    if (++calls > 3) return std::unexpected(std::make_error_code(std::errc::connection_reset));
    std::fill(buf.begin(), buf.end(), std::uint8_t{'x'});
    return buf.size();
  };
  auto r = write_blob(dirs, failing, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Io);
  EXPECT_EQ(files_under(dirs.blobs), 0u);
}

TEST_F(BlobFixture, AnUnwritableTmpFolderFailsWithoutLeavingAFile) {
  // The tmp folder named here does not exist, and write_blob must report that rather than create
  // it.
  BlobDirs broken{dirs.blobs, dirs.blobs / "missing-tmp"};
  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  auto r = write_blob(broken, bytes_source(bytes), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, model::ErrorKind::Io);
  EXPECT_EQ(files_under(dirs.blobs), 0u);
}

// A process killed in the middle of a write leaves at most a temporary file, never a file under
// a blob name, and the next open of the folders removes the leftover.
TEST_F(BlobFixture, AnInterruptedWriteLeavesNoPartialBlob) {
  // The pipe tells the parent when the child is in the middle of its write, so the kill does not
  // depend on timing.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into gtest. Its _exit skips destructors, so the parent's temporary
  // folder is not torn down from here.
  if (child == 0) {
    bool signalled = false;
    ByteSource endless = [&](std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::error_code> {
      std::fill(buf.begin(), buf.end(), std::uint8_t{'y'});
      // The first call just hands over a buffer. A second call means that buffer was taken, so it
      // reports to the parent and then waits to be killed.
      if (!signalled) {
        signalled = true;
      } else {
        (void)!::write(ready[1], "x", 1);
        ::pause();
      }
      return buf.size();
    };
    (void)write_blob(dirs, endless, true);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  EXPECT_EQ(files_under(dirs.tmp), 1u);
  EXPECT_EQ(files_under(dirs.blobs), 1u);  // only the temporary file
  ASSERT_TRUE(prepare_blob_dirs(dirs.blobs));
  EXPECT_EQ(files_under(dirs.blobs), 0u);
}

struct StoreBlobFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(3, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
  }
  // Gives the size and last access stored for a hash, or nullopt if the query yields no row. The
  // statement is declared after the lease, so it is destroyed before the connection is given back.
  std::optional<std::pair<std::int64_t, std::int64_t>> row(const std::string& hash) {
    auto lease = store->reader_pool().lease();
    auto st = lease->conn().prepare("SELECT size, last_access FROM blobs WHERE hash = ?1");
    (void)st->bind_all(hash);
    auto r = st->query_row([](Statement& s) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
      return std::pair{*s.get<std::int64_t>(0), *s.get<std::int64_t>(1)};
    });
    if (!r) return std::nullopt;
    return *r;
  }
};

TEST_F(StoreBlobFixture, BlobRowsAndTouchesNeverMoveLastAccessBack) {
  const std::string h(64, 'a');
  // The job returns true when it added the row and false when the row was there. The second call
  // passes 99, yet the size stays 10.
  auto first = store->write(WriteQueue::Foreground, false,
                            [&](Connection& c) { return mapped(upsert_blob_row(c, h, 10)); });
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto again = store->write(WriteQueue::Foreground, false,
                            [&](Connection& c) { return mapped(upsert_blob_row(c, h, 99)); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  const auto before = row(h);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->first, 10);

  // One time is 1000 earlier than the stored one and the other hash has no row. The job must
  // succeed and leave the stored time alone; only the later time below moves it.
  std::map<std::string, std::int64_t> touched = {{h, before->second - 1000}, {std::string(64, 'b'), 5}};
  auto r = store->write(WriteQueue::Background, false, [&](Connection& c) { return touch_blobs_job(c, touched); });
  ASSERT_TRUE(r);
  EXPECT_EQ(row(h)->second, before->second);
  touched = {{h, before->second + 1000}};
  ASSERT_TRUE(store->write(WriteQueue::Background, false, [&](Connection& c) { return touch_blobs_job(c, touched); }));
  EXPECT_EQ(row(h)->second, before->second + 1000);
}

TEST_F(StoreBlobFixture, TheTouchMapStopsAtItsCapUntilTaken) {
  // Fills the map to its cap with distinct keys. A further new key is then dropped, while touching
  // a key already present adds nothing.
  for (std::size_t i = 0; i < kTouchedBlobsCap; ++i) touch_blob(*store, fmt::format("{:016x}", i));
  touch_blob(*store, "ffffffffffffffffff");
  touch_blob(*store, fmt::format("{:016x}", 0));
  auto taken = take_touched_blobs(*store);
  EXPECT_EQ(taken.size(), kTouchedBlobsCap);
  EXPECT_FALSE(taken.contains("ffffffffffffffffff"));
  // Taking the map empties it, so the key refused before is now accepted and is the only one.
  touch_blob(*store, "ffffffffffffffffff");
  EXPECT_EQ(take_touched_blobs(*store).size(), 1u);
}

TEST_F(StoreBlobFixture, CachedPathOnlyForStoredFiles) {
  const std::vector<std::uint8_t> bytes = {9, 9};
  // Only the file is written, with no row in the blobs table, so the path below is found from the
  // file alone.
  auto ref = write_blob({store->blobs_dir(), store->blobs_tmp_dir()}, bytes_source(bytes), false);
  ASSERT_TRUE(ref);
  EXPECT_EQ(cached_blob_path(*store, ref->hash), blob_path({store->blobs_dir(), store->blobs_tmp_dir()}, ref->hash));
  // A well-formed hash without a file and a text that is no hash both give nullopt.
  EXPECT_FALSE(cached_blob_path(*store, std::string(64, 'c')));
  EXPECT_FALSE(cached_blob_path(*store, "nothex"));
}

}  // namespace
}  // namespace morvane::store
