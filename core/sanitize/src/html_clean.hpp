// The allowlist cleaner over gumbo's HTML5 tree and its serialiser. The tree is walked without
// recursion, so depth of nesting in a message costs no stack.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::sanitize::detail {

struct Attr {
  std::string name;
  std::string value;
};

// What an attribute filter decides for one attribute.
struct FilterAnswer {
  enum Kind { keep, replace, remove } kind = keep;
  std::string value;
};

using NameSet = std::set<std::string, std::less<>>;

struct CleanerConfig {
  NameSet tags;
  NameSet clean_content_tags;
  NameSet generic_attributes;
  std::map<std::string, NameSet, std::less<>> tag_attributes;
  NameSet url_schemes;
  std::optional<std::string> link_rel;   // added to every a element
  std::optional<std::string> id_prefix;  // prefixed to every kept id
  // Attributes set (or replaced) on every element of a tag, after filtering.
  std::map<std::string, std::vector<Attr>, std::less<>> set_tag_attribute_values;
  std::function<FilterAnswer(std::string_view element, std::string_view attribute, std::string_view value)>
      attribute_filter;
  // Called for a kept element whose first child is text: may rewrite the element's
  // attributes and answer a new text for that child.
  std::function<std::optional<std::string>(std::string_view element, std::vector<Attr>& attrs, std::string_view text)>
      first_text_hook;
  // Called with the value of each attribute that would load a resource (a link's href aside) and
  // is dropped unread: with its element or subtree, or as an attribute the lists do not keep.
  std::function<void(std::string_view value)> on_dropped_reference;
  // Keeps every attribute of the allowed tags as it is (no lists, URL checks or additions).
  bool passthrough = false;
  // Parses the result a second time even where it reads back as written (to check that case).
  bool always_parse_twice = false;
};

// Parses the text as an HTML fragment in a body element, cleans it and serialises the result.
// The result is then parsed and serialised once more where the parser might read it back as
// another tree (unwrapped elements, or what the parser built by moving nodes): the web view must
// see the tree that was cleaned.
std::string clean_html(std::string_view html, const CleanerConfig& config);

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

}  // namespace morvane::sanitize::detail
