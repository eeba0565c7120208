/*
 * Builds an outgoing mail as a complete MIME file on disk and makes it durable before reporting
 * success. `write_mime_file` sorts the attachments into inline and ordinary, then streams the
 * headers, the body and the attachments through one `FileBuf`, so attachments need not sit in
 * memory as a whole. The small checkers and cleaners above it keep caller-supplied text from
 * breaking a header line. `header_block` ends without a blank line: whatever follows must begin
 * with its own Content-Type header. A failed write sticks in the `FileBuf` and comes back as the
 * result.
 */
#include "activesync/outgoing_mime.hpp"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <system_error>

#include <fmt/format.h>

#include "morvane/eas/email.hpp"

namespace morvane::engine {

namespace {

bool atext(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Dots may only stand between other characters: "a.b" passes, while ".a", "a..b" and an empty
// string fail. As the last character is known not to be a dot, reading `s[i + 1]` after a dot
// stays in range.
bool dot_atom_text(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!atext(c)) {
      return false;
    }
  }
  return true;
}

bool no_fold_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (char ch : s.substr(1, s.size() - 2)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

// CR, LF and NUL become blanks: a header line can end only where the writer ends it.
std::string one_line(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// An address without any control character or blank.
std::string clean_address(std::string_view s) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Compared as unsigned, so the bytes of a UTF-8 address, all above 0x7F, are kept.
    if (c > 0x20 && c != 0x7F) out.push_back(ch);
  }
  return out;
}

// GMime ends its values with LF or folds with LF alone; every line ends CR LF here.
std::string crlf_lines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a bare LF gains a CR: "a\nb" becomes "a\r\nb", and "a\r\nb" stays as it is. Line ends
    // at the tail are already gone, so the caller adds the final one.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out.push_back('\r');
    out.push_back(s[i]);
  }
  return out;
}

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, Unref>;

// GMime must be initialised before its other calls; the once flag lets several threads write mails
// at the same time.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// One shared set of options for the whole process, never freed; callers must not change or free
// it.
GMimeFormatOptions* format_options() {
  static GMimeFormatOptions* opts = [] {
    GMimeFormatOptions* o = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
    return o;
  }();
  return opts;
}

// "Name: value" folded for the name's width.
std::string address_header(std::string_view name, const std::vector<model::Addr>& addrs) {
  std::vector<std::pair<std::string, std::string>> boxes;
  for (const model::Addr& a : addrs) boxes.emplace_back(a.name ? one_line(*a.name) : std::string(), clean_address(a.email));
  // The second argument is the column at which the value starts, name plus ": ", so "From" gives
  // 6. The fixed 9 in `subject_header` is the same count for "Subject: ".
  return std::string(name) + ": " + eas::address_list_value(boxes, name.size() + 2) + "\r\n";
}

std::string subject_header(std::string_view subject) {
  return "Subject: " + eas::unstructured_value(one_line(subject), 9) + "\r\n";
}

std::string date_value(std::int64_t seconds) {
  GDateTime* dt = g_date_time_new_from_unix_utc(seconds);
  // GLib returns null for a time outside its range; the mail then carries the epoch as its date
  // instead of failing.
  if (!dt) dt = g_date_time_new_from_unix_utc(0);
  GText text(g_mime_utils_header_format_date(dt));
  g_date_time_unref(dt);
  return text ? text.get() : "";
}

std::uint64_t now_ns() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
}

std::string header_block(const OutgoingMessage& m, std::string_view host) {
  std::string h = address_header("From", {m.from});
  if (!m.to.empty()) h += address_header("To", m.to);
  if (!m.cc.empty()) h += address_header("Cc", m.cc);
  if (!m.bcc.empty()) h += address_header("Bcc", m.bcc);
  if (!m.reply_to.empty()) h += address_header("Reply-To", m.reply_to);
  h += subject_header(m.subject);
  // `date` is in milliseconds and the header in whole seconds: 1700000000999 gives 1700000000.
  // Without a date the current time is used.
  const std::int64_t secs =
      m.date ? *m.date / 1000
             : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
  h += "Date: " + date_value(secs) + "\r\n";
  std::string id;
  // An id that fails `is_msg_id` is replaced, not reported. The generated one differs from call to
  // call, so a caller that later looks for the mail in Sent by its Message-ID must pass a valid
  // one.
  if (m.message_id && is_msg_id(*m.message_id)) {
    id = *m.message_id;
  } else {
    constexpr std::string_view kPrefix = "=_morvane_m_";
    // The cut relies on the exact format of `boundary_token`. With clock value 0x1a2b and process
    // 255 the token is "=_morvane_m_1a2b_255", and the id becomes "1a2b_255.ff@" plus the host.
    id = boundary_token("m").substr(kPrefix.size());
    id += fmt::format(".{:x}@{}", static_cast<unsigned>(::getpid()), host);
  }
  h += "Message-ID: <" + id + ">\r\n";
  if (m.in_reply_to && is_msg_id(*m.in_reply_to)) h += "In-Reply-To: <" + *m.in_reply_to + ">\r\n";
  std::string refs;
  for (const std::string& r : m.references) {
    // A malformed reference is left out and the others keep their order; if none remains, the
    // header is not written.
    if (!is_msg_id(r)) continue;
    if (!refs.empty()) refs += ' ';
    refs += "<" + r + ">";
  }
  if (!refs.empty()) {
    // The fold takes the whole line, name included, since the name counts towards the width. If
    // GMime gives nothing, the unfolded line is used.
    GText folded(g_mime_utils_structured_header_fold(nullptr, format_options(), ("References: " + refs).c_str()));
    h += crlf_lines(folded ? folded.get() : "References: " + refs) + "\r\n";
  }
  if (m.read_receipt) h += address_header("Disposition-Notification-To", {m.from});
  if (m.importance == model::Importance::Low) h += "Importance: low\r\nX-Priority: 5\r\n";
  if (m.importance == model::Importance::High) h += "Importance: high\r\nX-Priority: 1\r\n";
  h += "User-Agent: Morvane/0.1.2\r\nMIME-Version: 1.0\r\n";
  return h;
}

GMimeObject* text_part(const char* subtype, const std::string& content) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
  g_mime_text_part_set_text(part, content.c_str());
  g_mime_text_part_set_charset(part, "utf-8");
  // Chosen after the text is set, because GMime scans the content: the result must fit 7-bit
  // lines, so non-ASCII text gets quoted-printable or base64.
  g_mime_part_set_content_encoding(
      GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(part);
}

// A method is a token; anything else would break the parameter.
std::string method_token(std::string_view m) {
  // Characters outside the set are dropped, not replaced: "REQUEST; x" becomes "REQUESTx". If
  // nothing is left, PUBLISH stands in.
  std::string out;
  for (char c : m) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') out.push_back(c);
  }
  return out.empty() ? "PUBLISH" : out;
}

// Returns the body with its own Content-Type headers. A calendar takes precedence: its alternative
// holds plain text and the invitation, and `html` is not written. With neither text nor HTML the
// body is an empty text/plain.
std::string body_entity(const OutgoingMessage& m) {
  GRef<GMimeObject> body;
  if (m.calendar) {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GRef<GMimeObject> plain(text_part("plain", m.text.value_or("")));
    GMimeTextPart* cal = g_mime_text_part_new_with_subtype("calendar");
    g_mime_text_part_set_text(cal, m.calendar->ics.c_str());
    // method first, then charset: set_text has put a charset in already.
    GMimeParamList* params = g_mime_content_type_get_parameters(g_mime_object_get_content_type(GMIME_OBJECT(cal)));
    g_mime_param_list_clear(params);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(cal), "method", method_token(m.calendar->method).c_str());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(cal), "charset", "utf-8");
    g_mime_part_set_content_encoding(
        GMIME_PART(cal), g_mime_part_get_best_content_encoding(GMIME_PART(cal), GMIME_ENCODING_CONSTRAINT_7BIT));
    g_mime_multipart_add(alt, plain.get());
    g_mime_multipart_add(alt, GMIME_OBJECT(cal));
    // The multipart took its own reference when the part was added, so ours is dropped here;
    // `plain` does the same through its `GRef`.
    g_object_unref(cal);
    body.reset(GMIME_OBJECT(alt));
  } else if (m.text && m.html) {
    GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
    GRef<GMimeObject> plain(text_part("plain", *m.text));
    GRef<GMimeObject> html(text_part("html", *m.html));
    // Plain text goes first because readers prefer the last alternative they can show.
    g_mime_multipart_add(alt, plain.get());
    g_mime_multipart_add(alt, html.get());
    body.reset(GMIME_OBJECT(alt));
  } else if (m.html) {
    body.reset(text_part("html", *m.html));
  } else {
    body.reset(text_part("plain", m.text.value_or("")));
  }
  GText text(g_mime_object_to_string(body.get(), format_options()));
  std::string out = text ? text.get() : "";
  // The entity ends with a line end, so the boundary that follows starts on its own line.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// The file through a buffer of its own size: std::ostream for write_attachment_part, raw fd for
// the sync. The first failed write is kept and every later write fails.
class FileBuf final : public std::streambuf {
 public:
  // Takes ownership of `fd`: the destructor closes it on every early return, unless
  // `sync_and_close` has done so.
  explicit FileBuf(int fd) : fd_(fd), buf_(kMimeWriteBuffer) { setp(buf_.data(), buf_.data() + buf_.size()); }
  ~FileBuf() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int error() const { return err_; }

  bool flush_all() { return drain() && err_ == 0; }
  bool sync_and_close() {
    if (!flush_all()) return false;
    if (::fsync(fd_) != 0) err_ = errno;
    if (::close(fd_) != 0 && err_ == 0) err_ = errno;
    // Cleared even when close failed; a second close could hit a descriptor another thread has
    // since been given.
    fd_ = -1;
    return err_ == 0;
  }

 protected:
  int_type overflow(int_type ch) override {
    // Returning eof sets the stream's bad bit, so later output is skipped. After a successful
    // drain the buffer is empty and has room for `ch`.
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    if (err_ != 0) return false;
    const char* p = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return false;
      }
      // A write may take only part of the data; the loop goes on with the rest.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return true;
  }

  int fd_;
  int err_ = 0;
  std::vector<char> buf_;
};

model::AppError io_error(int err) { return model::AppError::from_errno(err); }

}  // namespace

// Expects the id without angle brackets. The split is at the last "@", and the local part may not
// contain one, so "a@b@c" fails, as does "abc".
bool is_msg_id(std::string_view id) {
  const std::size_t at = id.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view right = id.substr(at + 1);
  return dot_atom_text(id.substr(0, at)) && (dot_atom_text(right) || no_fold_literal(right));
}

// "=_" cannot occur in quoted-printable or base64 text, so such content never looks like a
// boundary. `kind` keeps the nested boundaries of one mail apart even if the clock reads the same
// twice.
std::string boundary_token(std::string_view kind) {
  return fmt::format("=_morvane_{}_{:x}_{}", kind, now_ns(), static_cast<long>(::getpid()));
}

// With both kinds of attachment the nesting is mixed(related(body, inline parts), ordinary parts);
// a level without attachments is left out. On failure a partial file may remain at `path`, and its
// removal is up to the caller.
model::Result<void> write_mime_file(OutgoingMessage message, const std::filesystem::path& path,
                                    std::string_view host) {
  init_gmime();
  std::vector<eas::OutgoingAttachment> inline_group;
  std::vector<eas::OutgoingAttachment> ordinary;
  for (ComposeAttachment& a : message.attachments) {
    std::optional<std::string> cid;
    if (a.content_id) {
      std::string_view id = *a.content_id;
      while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
      while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
      // Only a well-formed id makes an attachment inline: "<img1@x>" becomes "img1@x", while
      // "img1" has no "@" and travels as an ordinary attachment without an id.
      if (is_msg_id(id)) cid = std::string(id);
    }
    // `cid` is copied, not moved, because the next line still chooses the group by it.
    eas::OutgoingAttachment out{std::move(a.path), one_line(a.name), std::move(a.mime), cid};
    (cid ? inline_group : ordinary).push_back(std::move(out));
  }

  // An existing file is overwritten, so an attempt can reuse the path; a symbolic link as the last
  // component makes the open fail. The mode applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  FileBuf buf(fd);
  std::ostream out(&buf);

  out << header_block(message, host);
  const std::string mx = ordinary.empty() ? std::string() : boundary_token("mx");
  const std::string rel = inline_group.empty() ? std::string() : boundary_token("rel");
  if (!mx.empty()) {
    out << "Content-Type: multipart/mixed;\r\n boundary=\"" << mx
        << "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n\r\n--" << mx << "\r\n";
  }
  // This header either continues the message's own headers or, after the mixed boundary, opens the
  // first part.
  if (!rel.empty()) out << "Content-Type: multipart/related;\r\n boundary=\"" << rel << "\"\r\n\r\n--" << rel << "\r\n";
  out << body_entity(message);

  const auto parts = [&](const std::vector<eas::OutgoingAttachment>& group, const std::string& b,
                         bool inline_part) -> model::Result<void> {
    for (const eas::OutgoingAttachment& a : group) {
      out << "\r\n--" << b << "\r\n";
      if (buf.error() != 0) return std::unexpected(io_error(buf.error()));
      std::error_code ec;
      // Notfound counts as final in `is_final_send_failure`, so a vanished attachment is not
      // retried as a passing failure would be.
      if (!std::filesystem::is_regular_file(a.path, ec)) {
        return model::fail(model::ErrorKind::Notfound, "attachment file: " + a.name);
      }
      if (auto w = eas::write_attachment_part(a, inline_part, out); !w) {
        // A failed part can come from either side: an error kept in `buf` means the spool file
        // could not be written and is reported with its errno; otherwise the attachment's own
        // error is passed on as Io.
        if (buf.error() != 0) return std::unexpected(io_error(buf.error()));
        return model::fail(model::ErrorKind::Io, w.error().to_string());
      }
    }
    out << "\r\n--" << b << "--\r\n";
    return {};
  };
  // The related group must be closed before the ordinary parts, as it lies inside the first part
  // of the mixed one.
  if (!rel.empty()) {
    if (auto r = parts(inline_group, rel, true); !r) return r;
  }
  if (!mx.empty()) {
    if (auto r = parts(ordinary, mx, false); !r) return r;
  }
  out.flush();
  if (!buf.sync_and_close()) return std::unexpected(io_error(buf.error()));

  // The folder too, so that the file's name survives a crash along with its bytes.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int r = ::fsync(dfd);
    // Saved before close, which may overwrite errno. EINVAL is accepted below because some file
    // systems cannot sync a directory; a folder that cannot be opened is passed over too.
    const int err = errno;
    ::close(dfd);
    if (r != 0 && err != EINVAL) return std::unexpected(io_error(err));
  }
  return {};
}

}  // namespace morvane::engine
