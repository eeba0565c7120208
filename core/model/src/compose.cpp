/*
 * Picks file names for draft attachments and converts DraftAttachmentSource to and from JSON. A
 * source is either a file path or a reference to an attachment of an existing message, and the
 * JSON has no tag for it: the reader decides by which keys are present and well typed. Reading
 * from text first builds a Value and then uses the same in-memory reader, so both routes apply the
 * same rules.
 */
#include "morvane/model/compose.hpp"

#include <filesystem>
#include <limits>

namespace morvane::model {

namespace {

// Returns an empty string when the path has no usable last part: "docs/" has an empty filename,
// and "." and ".." are turned down. "../a.pdf" gives "a.pdf".
std::string last_component(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

std::string attachment_file_name(const DraftAttachmentSource::Path& file) {
  std::string name = file.name ? last_component(*file.name) : std::string();
  if (name.empty()) name = last_component(file.path);
  return name.empty() ? "attachment" : name;
}

}  // namespace morvane::model

namespace morvane::model::json {

namespace {

// The unsigned test comes first because is_number_integer() is also true for unsigned values, and
// those above the signed maximum would turn negative.
bool as_i64(const Value& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

// Needs a string "path"; unknown keys are skipped, and a null "inline" or "name" counts as absent.
// On false, out may be partly filled, so the caller passes a fresh object.
bool try_path(const Value& v, DraftAttachmentSource::Path& out) {
  if (!v.is_object()) return false;
  bool seen_path = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "path") {
      if (!it.value().is_string()) return false;
      out.path = it.value().get<std::string>();
      seen_path = true;
    } else if (it.key() == "inline") {
      if (it.value().is_null())
        out.inline_.reset();
      else if (it.value().is_boolean())
        out.inline_ = it.value().get<bool>();
      else
        return false;
    } else if (it.key() == "name") {
      if (it.value().is_null())
        out.name.reset();
      else if (it.value().is_string())
        out.name = it.value().get<std::string>();
      else
        return false;
    }
  }
  return seen_path;
}

bool try_message(const Value& v, DraftAttachmentSource::Message& out) {
  if (!v.is_object()) return false;
  bool seen_message = false, seen_attachment = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "message_id") {
      if (!as_i64(it.value(), out.message_id)) return false;
      seen_message = true;
    } else if (it.key() == "attachment_id") {
      if (!as_i64(it.value(), out.attachment_id)) return false;
      seen_attachment = true;
    }
  }
  return seen_message && seen_attachment;
}

}  // namespace

void Codec<DraftAttachmentSource>::write(Writer& w, const DraftAttachmentSource& s) {
  w.begin_object();
  if (const auto* p = std::get_if<DraftAttachmentSource::Path>(&s.source)) {
    w.key("path");
    w.string(p->path);
    w.key("inline");
    Codec<std::optional<bool>>::write(w, p->inline_);
    // An absent name leaves its key out, whereas "inline" is written even when unset.
    if (p->name) {
      w.key("name");
      w.string(*p->name);
    }
  } else {
    const auto& m = std::get<DraftAttachmentSource::Message>(s.source);
    w.key("message_id");
    w.integer(m.message_id);
    w.key("attachment_id");
    w.integer(m.attachment_id);
  }
  w.end_object();
}

// The path form is tried first and wins when an object satisfies both. A wrongly typed "path",
// "inline" or "name" rejects that form, but the message form is still tried.
bool Codec<DraftAttachmentSource>::read(const Value& v, DraftAttachmentSource& out,
                                        std::string& err) {
  DraftAttachmentSource::Path path;
  if (try_path(v, path)) {
    out.source = std::move(path);
    return true;
  }
  DraftAttachmentSource::Message message;
  if (try_message(v, message)) {
    out.source = message;
    return true;
  }
  err = std::string(kNoAttachmentSource);
  return false;
}

bool Codec<DraftAttachmentSource>::read(TextReader& r, DraftAttachmentSource& out) {
  Value v;
  if (!Codec<Value>::read(r, v)) return false;
  std::string err;
  // The value has been read in full by now, so the error position is just after it.
  if (!read(v, out, err)) return r.fail(std::move(err));
  return true;
}

}  // namespace morvane::model::json
