// A CSS Syntax Level 3 tokenizer that keeps white space and comments, and the serialisation of
// each token back to CSS text. Blocks are found by the caller from the opening tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::sanitize::detail {

enum class Tok {
  ident, function, at_keyword, hash, id_hash, string, bad_string, url, bad_url, delim, number,
  percentage, dimension, whitespace, comment, cdo, cdc, colon, semicolon, comma,
  open_bracket, close_bracket, open_paren, close_paren, open_brace, close_brace,
  include_match, dash_match, prefix_match, suffix_match, substring_match,
};

struct CssToken {
  Tok kind;
  std::string value;  // unescaped name or string value, delim character, or source text of a number
  std::string unit;   // dimension unit
};

std::vector<CssToken> tokenize_css(std::string_view text);

// The token as CSS text. Names and strings are escaped per CSS serialisation, except '<',
// which is written as it is (the sanitiser escapes every '<' of its output at the end, and
// the tokenizer reads '<' as a name character to match).
void write_token(std::string& out, const CssToken& t);
void write_css_string(std::string& out, std::string_view value);

}  // namespace morvane::sanitize::detail
