/*
 * Reads single files by key from a pack made of a header, a JSON index and Brotli-compressed
 * blocks. EmojiPack::open checks the header, loads the index and verifies that each file entry
 * lies inside its block; it keeps the path and index but no open descriptor. get looks up the key,
 * takes the block from a small cache guarded by a mutex or has decode_block reopen the pack and
 * decompress it, then copies out the file's slice. An unknown key is an empty result, while a
 * damaged or unreadable pack is an error.
 */
#include "morvane/shell/emoji_pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brotli/decode.h>

#include <cerrno>
#include <cstring>

#include "morvane/model/error.hpp"
#include "morvane/model/json.hpp"
#include "morvane/shell/emoji_pack_format.hpp"

namespace morvane::shell {
namespace {

// [a, b, c]: exactly three unsigned integers.
bool read_triple(model::json::TextReader& r, std::uint64_t (&v)[3]) {
  constexpr std::string_view kExpected = "an array of three unsigned integers";
  if (r.peek() != '[') return r.fail_unexpected(kExpected);
  if (!r.enter('[')) return false;
  std::size_t k = 0;
  // An empty array skips the loop but still reaches the count check, which reports length 0.
  if (r.peek() == ']') {
    r.advance();
  } else {
    for (;;) {
      // v has three places, so a fourth element stops the read before it is stored; the error says
      // 4 however many follow.
      if (k == 3) return r.fail(model::json::invalid_length(4, kExpected));
      if (!model::json::Codec<std::uint64_t>::read(r, v[k])) return false;
      ++k;
      bool more = false;
      if (!r.next_element(']', more)) return false;
      if (!more) break;
    }
  }
  r.leave();
  if (k != 3) return r.fail(model::json::invalid_length(k, kExpected));
  return true;
}

}  // namespace
}  // namespace morvane::shell

namespace morvane::model {

namespace json {

// Explicit specialisations must be declared before the first use that would instantiate them, so
// these stand ahead of EmojiPack::open and its from_text call. The three numbers fill EmojiBlock
// in member order, so reordering that struct would change how existing packs are read.
template <>
struct Codec<shell::EmojiBlock> {
  static bool read(TextReader& r, shell::EmojiBlock& out) {
    std::uint64_t v[3] = {};
    if (!shell::read_triple(r, v)) return false;
    out = {v[0], v[1], v[2]};
    return true;
  }
};

// The same member-order rule holds for EmojiEntry.
template <>
struct Codec<shell::EmojiEntry> {
  static bool read(TextReader& r, shell::EmojiEntry& out) {
    std::uint64_t v[3] = {};
    if (!shell::read_triple(r, v)) return false;
    out = {v[0], v[1], v[2]};
    return true;
  }
};

template <>
struct Codec<std::unordered_map<std::string, shell::EmojiEntry>> {
  static bool read(TextReader& r, std::unordered_map<std::string, shell::EmojiEntry>& out) {
    out.clear();
    if (r.peek() != '{') return r.fail_unexpected("a map");
    if (!r.enter('{')) return false;
    if (r.peek() == '}') {
      r.advance();
      r.leave();
      return true;
    }
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!r.read_key(key, scratch)) return false;
      // The key is a view that may point into scratch, so it is copied before reading goes on.
      std::string owned(key);
      if (!r.expect_colon()) return false;
      shell::EmojiEntry entry;
      if (!Codec<shell::EmojiEntry>::read(r, entry)) return false;
      // If a key occurs twice, the later entry wins.
      out.insert_or_assign(std::move(owned), entry);
      bool more = false;
      if (!r.next_element('}', more)) return false;
      if (!more) break;
    }
    r.leave();
    return true;
  }
};

}  // namespace json

template <>
struct Describe<shell::EmojiIndex> {
  static constexpr std::string_view name = "EmojiIndex";
  static constexpr auto fields = std::tuple{field("blocks", &shell::EmojiIndex::blocks),
                                            field("files", &shell::EmojiIndex::files)};
};

}  // namespace morvane::model

namespace morvane::shell {
namespace {

using Kind = EmojiPackError::Kind;

// Sets a missing file apart from other system errors, so a caller can tell the two cases apart.
EmojiPackError os_error(int err) {
  return {err == ENOENT ? Kind::NotFound : Kind::Io, model::AppError::from_errno(err).message};
}

EmojiPackError format_error(const std::filesystem::path& path, std::string_view text) {
  return {Kind::InvalidData, path.string() + ": " + std::string(text)};
}

// Shared by the cases where a block's data is cut off or does not match its declared lengths.
EmojiPackError short_block() { return {Kind::InvalidData, "emoji pack: short block"}; }

// Closes its descriptor on every return path; open and decode_block each use one of their own for
// the length of the call.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads exactly `length` bytes at `offset`; 0 on success, else the errno (0 never), -1 for an
// early end of file.
int pread_exact(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Callers test the sign: below zero the file is damaged or cut short, above zero the system
    // reported an error.
    if (n == 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Built byte by byte, so host byte order and alignment do not matter. Bytes 10 01 00 00 in hex
// give 16 + 256 = 272. Reading them as unsigned keeps values above 0x7F from being sign-extended.
std::uint32_t read_le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// a + b <= limit, without wrap-around.
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return a <= limit && b <= limit - a; }

// Most compressed bytes fetched by one read, so a large block is not held in memory in compressed
// form as a whole.
constexpr std::size_t kReadBuffer = 65536;

}  // namespace

// The cache sits behind a pointer because a mutex cannot be moved, while open returns the pack by
// value. It also lets the const method get update the cache.
EmojiPack::EmojiPack(std::filesystem::path path, EmojiIndex index, std::uint64_t data_start)
    : path_(std::move(path)), index_(std::move(index)), data_start_(data_start), cache_(std::make_unique<Cache>()) {}

std::expected<EmojiPack, EmojiPackError> EmojiPack::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  char header[kEmojiPackHeaderSize];
  if (int rc = pread_exact(fd.get(), header, sizeof header, 0); rc != 0) {
    // A file too short for the header is reported like one with the wrong magic.
    if (rc < 0) return std::unexpected(format_error(path, "not an emoji pack (or another pack version)"));
    return std::unexpected(os_error(rc));
  }
  if (std::string_view(header, kEmojiPackMagic.size()) != kEmojiPackMagic)
    return std::unexpected(format_error(path, "not an emoji pack (or another pack version)"));
  // Bytes 8 to 11 give the index length, which is limited before any memory is taken for it.
  const std::uint32_t n = read_le32(header + 8);
  if (n > MAX_EMOJI_INDEX) return std::unexpected(format_error(path, "index too large"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // Compares against the real file before allocating, so a false length fails early. The 64-bit
  // sum cannot wrap.
  if (static_cast<std::uint64_t>(st.st_size) < kEmojiPackHeaderSize + std::uint64_t{n})
    return std::unexpected(format_error(path, "index: unexpected end of file"));
  std::string text;
  text.resize_and_overwrite(n, [](char*, std::size_t len) { return len; });
  if (int rc = pread_exact(fd.get(), text.data(), n, kEmojiPackHeaderSize); rc != 0) {
    if (rc < 0) return std::unexpected(format_error(path, "index: unexpected end of file"));
    return std::unexpected(os_error(rc));
  }
  auto index = model::json::from_text<EmojiIndex>(text);
  if (!index) return std::unexpected(format_error(path, "index: " + index.error().to_string()));
  // get relies on these checks when it indexes blocks and cuts out slices. A block's place in the
  // file is left to decode_block, which tests it against the file's size at that time.
  for (const auto& [key, e] : index->files) {
    if (e.block >= index->blocks.size()) return std::unexpected(format_error(path, "index entry outside its block"));
    const EmojiBlock& b = index->blocks[e.block];
    // The cap also bounds the buffer decode_block allocates. With a raw length of 1000, offset 900
    // and length 200 are refused because only 100 bytes remain.
    if (b.raw_length > MAX_EMOJI_BLOCK || !fits(e.offset, e.length, b.raw_length))
      return std::unexpected(format_error(path, "index entry outside its block"));
  }
  // Block offsets count from the first byte after the index, not from the start of the file.
  return EmojiPack(path, std::move(*index), kEmojiPackHeaderSize + std::uint64_t{n});
}

std::expected<std::string, EmojiPackError> EmojiPack::decode_block(const EmojiBlock& block) const {
  // Counts attempts, so failed decodes are included.
  cache_->decodes.fetch_add(1);
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  // The stream must lie inside the data area as the file is now: a damaged index never makes
  // the reader run past the file.
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The first test keeps the subtraction from wrapping when the file has become shorter than its
  // own header and index.
  if (file_size < data_start_ || !fits(block.offset, block.compressed_length, file_size - data_start_))
    return std::unexpected(short_block());

  // The deleter frees the decoder on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::unexpected(EmojiPackError{Kind::Io, "emoji pack: out of memory"});

  // The callback below can return only a length, so errors leave it through this variable.
  std::optional<EmojiPackError> failure;
  std::string out;
  // Decoded straight into a buffer of the declared raw length; a stream that would yield more
  // stops there.
  out.resize_and_overwrite(block.raw_length, [&](char* dest, std::size_t raw) -> std::size_t {
    auto in = std::make_unique<char[]>(kReadBuffer);
    std::uint64_t pos = data_start_ + block.offset;
    std::uint64_t remaining = block.compressed_length;
    std::size_t avail_in = 0;
    const std::uint8_t* next_in = nullptr;
    std::size_t avail_out = raw;
    auto* next_out = reinterpret_cast<std::uint8_t*>(dest);
    for (;;) {
      // Refills only once the decoder has used up its input, since the next read overwrites the
      // buffer. A read never goes past the block's compressed length into the next block.
      if (avail_in == 0 && remaining > 0) {
        const std::size_t want = remaining < kReadBuffer ? static_cast<std::size_t>(remaining) : kReadBuffer;
        ssize_t got = ::pread(fd.get(), in.get(), want, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          failure = os_error(errno);
          return 0;
        }
        // The size was checked above, so an end of file here means the pack shrank during the
        // read.
        if (got == 0) {
          failure = short_block();
          return 0;
        }
        pos += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
        next_in = reinterpret_cast<const std::uint8_t*>(in.get());
        avail_in = static_cast<std::size_t>(got);
      }
      BrotliDecoderResult r =
          BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      // May be less than the declared length; the size check after the callback catches that.
      if (r == BROTLI_DECODER_RESULT_SUCCESS) return raw - avail_out;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        failure = EmojiPackError{Kind::InvalidData,
                                 std::string("emoji pack: ") +
                                     BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))};
        return 0;
      }
      // The decoder wants more although the block's compressed bytes are used up, so the stream is
      // cut off.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && remaining == 0 && avail_in == 0) {
        failure = short_block();
        return 0;
      }
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && avail_out == 0) {
        // Full at the declared length: one byte more, or the end of the stream.
        std::uint8_t extra = 0;
        std::uint8_t* extra_out = &extra;
        std::size_t extra_avail = 1;
        BrotliDecoderResult e =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &extra_avail, &extra_out, nullptr);
        // A filled spare byte means the stream holds more than declared, for example 1001 bytes
        // for a raw length of 1000.
        if (extra_avail == 0 || e != BROTLI_DECODER_RESULT_SUCCESS) {
          failure = short_block();
          return 0;
        }
        return raw;
      }
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  // Slices were checked against the declared length, so a shorter result must not reach get.
  if (out.size() != block.raw_length) return std::unexpected(short_block());
  return out;
}

// Tells three outcomes apart: the file's bytes, an empty optional for an unknown key, and an error
// when its block cannot be decoded.
std::expected<std::optional<std::string>, EmojiPackError> EmojiPack::get(std::string_view key) const {
  auto it = index_.files.find(std::string(key));
  if (it == index_.files.end()) return std::optional<std::string>();
  const EmojiEntry entry = it->second;
  Block block;
  {
    // The lock covers only the search. Decoding runs without it, so a slow block does not hold up
    // lookups of cached ones.
    std::lock_guard lock(cache_->mtx);
    for (auto c = cache_->blocks.begin(); c != cache_->blocks.end(); ++c) {
      if (c->first != entry.block) continue;
      // Moves the hit to the front without copying it, which keeps the list in order of last use.
      cache_->blocks.splice(cache_->blocks.begin(), cache_->blocks, c);
      block = cache_->blocks.front().second;
      break;
    }
  }
  if (!block) {
    auto decoded = decode_block(index_.blocks[entry.block]);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Shared ownership keeps the text alive for the copy below even if another thread drops the
    // block from the cache meanwhile.
    block = std::make_shared<const std::string>(std::move(*decoded));
    std::lock_guard lock(cache_->mtx);
    // Goes in front, so trimming from the back drops the least recently used blocks.
    cache_->blocks.emplace_front(entry.block, block);
    while (cache_->blocks.size() > EMOJI_CACHE_BLOCKS) cache_->blocks.pop_back();
  }
  // Returns a copy of the slice, so the caller holds no reference into the cache.
  return std::optional<std::string>(block->substr(entry.offset, entry.length));
}

}  // namespace morvane::shell
