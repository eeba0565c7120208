// The font map: which faces stand in for the proprietary fonts that mail asks for, and the
// rewriting of font family lists, declarations and style sheets through it. A loaded FontMap
// never changes; share it read-only between threads (all operations are const and pure).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

namespace morvane::sanitize {

enum class FontPlatform { linux = 0, windows = 1, macos = 2 };

std::string_view platform_name(FontPlatform p);

struct Family {
  std::string alias;
  std::string base;
  std::optional<std::string> generic;
  std::optional<std::string> lang;
};

// The map as the program ships it.
extern const std::string_view BUILTIN_FONT_MAP;

class FontMap {
 public:
  // The override file when it reads and parses, else the built-in map. Never fails.
  static FontMap load(const std::optional<std::filesystem::path>& path);
  // The map in the text, or "fontmap.json: " and the reader's message.
  static std::expected<FontMap, std::string> parse(std::string_view json);

  // The <style> block of the display document.
  std::string base_style(FontPlatform platform, const std::optional<std::string>& lang) const;
  std::string rewrite_css(std::string_view css, FontPlatform platform, const std::optional<std::string>& lang) const;
  std::string rewrite_declarations(std::string_view decls, FontPlatform platform,
                                   const std::optional<std::string>& lang) const;
  std::string map_family_list(std::string_view list, FontPlatform platform,
                              const std::optional<std::string>& lang) const;

  bool places_before(FontPlatform platform) const;
  const Family* family(std::string_view key) const;
  const std::string* generic_target(std::string_view keyword) const;
  const std::vector<std::string>& tail(FontPlatform platform) const;
  const std::vector<std::string>* cjk(std::string_view key) const;
  const std::string& body() const { return body_; }
  const std::string& pre() const { return pre_; }

 private:
  friend struct FontMapBuilder;
  std::map<std::string, bool, std::less<>> placement_;
  std::map<std::string, Family, std::less<>> families_;
  std::map<std::string, std::string, std::less<>> generics_;
  std::map<std::string, std::vector<std::string>, std::less<>> tail_;
  std::map<std::string, std::vector<std::string>, std::less<>> cjk_;
  std::string body_;
  std::string pre_;
};

// The value of a font shorthand with its family list mapped.
std::string split_font_shorthand(const FontMap& map, std::string_view value, FontPlatform platform,
                                 const std::optional<std::string>& lang);

// The document's language tag from its html or body element, else from its charset.
std::optional<std::string> detect_document_language(std::string_view html, const std::optional<std::string>& charset);

}  // namespace morvane::sanitize
