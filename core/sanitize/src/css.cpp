/*
 * Cleans CSS text token by token, or refuses it as a whole. sanitize_css repeats sanitize_once,
 * which tokenises the text, lets walk_css_tokens write a cleaned copy and then searches that copy
 * for forbidden forms. The walk recurses with one Parser per open block; these share a single
 * token position, so an inner parser must be read to its end before the outer one goes on. A false
 * from the walk means refusal, while a refused URL or function becomes none and the text around it
 * is kept.
 */
#include "morvane/sanitize/css.hpp"

#include <array>

#include "css_tokenizer.hpp"
#include "text_util.hpp"

namespace morvane::sanitize {
namespace {

using detail::CssToken;
using detail::Tok;

// Compared in lower case. The array size has to follow the entries: a size left too large would
// pad the table with empty views, which an empty name would match.
constexpr std::array<std::string_view, 86> ALLOWED_CSS_FUNCTIONS = {
    "rgb", "rgba", "hsl", "hsla", "hwb", "lab", "lch", "oklab", "oklch", "color", "color-mix",
    "light-dark", "calc", "min", "max", "clamp", "var", "env", "attr", "counter", "counters",
    "linear-gradient", "radial-gradient", "conic-gradient", "repeating-linear-gradient",
    "repeating-radial-gradient", "repeating-conic-gradient", "-webkit-linear-gradient",
    "-webkit-radial-gradient", "-moz-linear-gradient", "translate", "translatex", "translatey",
    "translatez", "translate3d", "rotate", "rotatex", "rotatey", "rotatez", "rotate3d", "scale",
    "scalex", "scaley", "scalez", "scale3d", "skew", "skewx", "skewy", "matrix", "matrix3d",
    "perspective", "local", "format", "steps", "cubic-bezier", "minmax", "repeat", "fit-content",
    "rect", "inset", "circle", "ellipse", "polygon", "blur", "brightness", "contrast",
    "drop-shadow", "grayscale", "hue-rotate", "invert", "opacity", "saturate", "sepia", "not", "is",
    "where", "has", "nth-child", "nth-of-type", "nth-last-child", "nth-last-of-type", "lang", "dir",
    "selector", "-ms-calc", "-webkit-calc"};

constexpr std::array<std::string_view, 10> REPLACED_FUNCTIONS = {
    "image", "paint", "element", "image-set", "expression", "cross-fade", "-moz-element",
    "-webkit-image", "-webkit-image-set", "-webkit-cross-fade"};

constexpr std::array<std::string_view, 7> ALLOWED_AT_RULES = {
    "media", "layer", "supports", "keyframes", "container", "-moz-keyframes", "-webkit-keyframes"};

// Compared with whole identifiers once their escapes are decoded. Swapping the name lets the rest
// of the text survive, where behavior: left in the output would refuse it through
// BLOCKED_CSS_PATTERNS.
constexpr std::array<std::string_view, 8> BLOCKED_IDENTS = {
    "behavior", "behaviour", "binding", "-ms-behavior", "-ms-behaviour", "-moz-binding", "-o-link", "-o-link-source"};

// A string holding one of these is emptied. The output search looks inside strings too, so
// content:"</b>" would otherwise cost the whole text; it becomes content:"" instead.
constexpr std::array<std::string_view, 11> STRING_NEEDLES = {
    "url(", "@import", "@font-face", "expression(", "javascript:", "vbscript:", "image-set(",
    "behavior", "binding", "</", "<!"};

constexpr std::array<std::string_view, 12> BLOCKED_CSS_PATTERNS = {
    "javascript:", "vbscript:", "livescript:", "data:text/html", "expression(", "@import",
    "@font-face", "-moz-binding", "behavior:", "image-set(", "</", "<!"};

// The semicolon is part of the form: data:image/png;base64,... passes, data:image/png,... does
// not.
constexpr std::array<std::string_view, 6> DATA_IMAGE_FORMS = {
    "data:image/png;", "data:image/gif;", "data:image/jpeg;", "data:image/jpg;", "data:image/webp;",
    "data:image/bmp;"};
constexpr std::array<std::string_view, 2> LOCAL_URL_FORMS = {"blob:", "morvane://"};

// The top level is depth 0, so 64 nested blocks pass and the 65th refuses the text. This bounds
// the recursion of the walk.
constexpr int kMaxDepth = 64;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view v) {
  for (auto e : table)
    if (e == v) return true;
  return false;
}

// Names arrive with escapes decoded, so url\28 x is the single name url(x. Refusing it keeps a
// name from being written as something that looks like a function call.
bool bad_name(std::string_view v) {
  return v.find_first_of("\\()") != std::string_view::npos || detail::has_control(v);
}

Tok closing_of(Tok open) {
  switch (open) {
    case Tok::open_bracket: return Tok::close_bracket;
    case Tok::open_brace: return Tok::close_brace;
    default: return Tok::close_paren;
  }
}
bool opens_block(Tok k) {
  return k == Tok::function || k == Tok::open_paren || k == Tok::open_bracket || k == Tok::open_brace;
}

// A cursor over the token list of one block: it stops at the close matching the block's opener
// (consuming it) or at the end of the input.
class Parser {
 public:
  // The list and the position must outlive the parser. Without a close, as at the top level, a
  // stray closing token is handed out like other tokens.
  Parser(const std::vector<CssToken>& toks, std::size_t& pos, std::optional<Tok> close)
      : t_(toks), pos_(pos), close_(close) {}

  // The closing token is consumed but not returned, so callers write or drop it themselves. done_
  // stops a further call from running on into the enclosing block.
  const CssToken* next() {
    if (done_ || pos_ >= t_.size()) {
      done_ = true;
      return nullptr;
    }
    const CssToken& tok = t_[pos_++];
    if (close_ && tok.kind == *close_) {
      done_ = true;
      return nullptr;
    }
    return &tok;
  }

  // The parser of the block that the token just read opens.
  Parser nested(const CssToken& opener) { return Parser(t_, pos_, closing_of(opener.kind)); }

  // Consumes the rest of the block, nested blocks included, iteratively. Fails on a bad URL
  // or bad string anywhere inside. With a context, the remote references dropped are counted.
  bool skip_rest(UrlContext* counted = nullptr) {
    // Holds the closers still expected. While one is open, raw_next reads past this block's own
    // close kind: in f((a)b) the first ) pops the stack and the second ends the block.
    std::vector<Tok> stack;
    while (const CssToken* tok = stack.empty() ? next() : raw_next()) {
      if (tok->kind == Tok::bad_url || tok->kind == Tok::bad_string) return false;
      if (counted && (tok->kind == Tok::url || tok->kind == Tok::string)) count_removed_reference(*counted, tok->value);
      if (!stack.empty() && tok->kind == stack.back()) {
        stack.pop_back();
        continue;
      }
      if (opens_block(tok->kind)) stack.push_back(closing_of(tok->kind));
    }
    return true;
  }

 private:
  const CssToken* raw_next() { return pos_ < t_.size() ? &t_[pos_++] : nullptr; }

  const std::vector<CssToken>& t_;
  std::size_t& pos_;
  std::optional<Tok> close_;
  bool done_ = false;
};

// Accepts exactly one string, with white space and comments around it; an empty argument or a
// further token gives nothing.
std::optional<std::string> read_url_argument(Parser& p) {
  std::optional<std::string> found;
  while (const CssToken* tok = p.next()) {
    if (tok->kind == Tok::whitespace || tok->kind == Tok::comment) continue;
    if (tok->kind == Tok::string && !found) {
      found = tok->value;
      continue;
    }
    // The block opened by the stray token goes first, because skip_rest starts with an empty stack
    // and would take that block's ) for the end of the call.
    if (opens_block(tok->kind)) p.nested(*tok).skip_rest();
    p.skip_rest();
    return std::nullopt;
  }
  return found;
}

// The quotes matter: sanitize_once refuses the text when a url( is not followed by one.
void write_css_url(std::string_view url, std::string& out, UrlContext& ctx) {
  auto ok = sanitize_url(ctx, url);
  if (!ok) {
    out += "none";
    return;
  }
  out += "url(";
  detail::write_css_string(out, *ok);
  out += ')';
}

// On false, out is left half written and must be thrown away. A block cut off by the end of the
// input still gets its closer: a{color:red comes out as a{color:red}.
bool walk_css_tokens(Parser& p, std::string& out, UrlContext& ctx, int depth) {
  if (depth > kMaxDepth) return false;
  while (const CssToken* tok = p.next()) {
    switch (tok->kind) {
      case Tok::ident:
        if (bad_name(tok->value)) return false;
        if (contains(BLOCKED_IDENTS, detail::ascii_lower(tok->value)))
          out += "x-morvane-blocked";
        else
          detail::write_token(out, *tok);
        break;
      case Tok::at_keyword:
        if (contains(ALLOWED_AT_RULES, detail::ascii_lower(tok->value))) {
          detail::write_token(out, *tok);
          break;
        }
        // A rule that is not kept (@import, @font-face...): dropped with what it references.
        for (;;) {
          // The rule ends at its semicolon, after its first brace block, or with the enclosing
          // block. In @media x{@import "a"} the last brace ends p as well, and the caller writes
          // it.
          const CssToken* s = p.next();
          if (!s || s->kind == Tok::semicolon) break;
          if (s->kind == Tok::bad_url || s->kind == Tok::bad_string) return false;
          if (s->kind == Tok::url || s->kind == Tok::string) count_removed_reference(ctx, s->value);
          if (opens_block(s->kind)) {
            Parser inner = p.nested(*s);
            if (!inner.skip_rest(&ctx)) return false;
            if (s->kind == Tok::open_brace) break;
          }
        }
        break;
      case Tok::hash:
      case Tok::id_hash:
        if (bad_name(tok->value)) return false;
        detail::write_token(out, *tok);
        break;
      case Tok::string: {
        std::string check = detail::ascii_lower(detail::strip_space_control(tok->value));
        bool needle = false;
        for (auto n : STRING_NEEDLES) needle = needle || check.find(n) != std::string::npos;
        if (needle)
          out += "\"\"";
        else
          detail::write_token(out, *tok);
        break;
      }
      case Tok::url:
        write_css_url(tok->value, out, ctx);
        break;
      case Tok::comment:
        out += ' ';
        break;
      case Tok::function: {
        std::string name = detail::ascii_lower(tok->value);
        Parser inner = p.nested(*tok);
        if (name == "url" || name == "src") {
          auto arg = read_url_argument(inner);
          if (arg)
            write_css_url(*arg, out, ctx);
          else
            out += "none";
        } else if (contains(REPLACED_FUNCTIONS, name) || !contains(ALLOWED_CSS_FUNCTIONS, name)) {
          if (!inner.skip_rest(&ctx)) return false;
          out += "none";
        } else {
          detail::write_token(out, *tok);
          if (!walk_css_tokens(inner, out, ctx, depth + 1)) return false;
          out += ')';
        }
        break;
      }
      case Tok::open_paren:
      case Tok::open_bracket:
      case Tok::open_brace: {
        out += tok->value;
        Parser inner = p.nested(*tok);
        if (!walk_css_tokens(inner, out, ctx, depth + 1)) return false;
        out += tok->kind == Tok::open_paren ? ')' : tok->kind == Tok::open_bracket ? ']' : '}';
        break;
      }
      case Tok::bad_url:
      case Tok::bad_string:
        return false;
      default:
        // Stray closers and <!-- pass here too; the latter is then refused by the <! pattern in
        // sanitize_once.
        detail::write_token(out, *tok);
        break;
    }
  }
  return true;
}

// Looks again, by prefix alone, at what sanitize_url answered. Expects u in lower case.
bool accepted_url_form(std::string_view u, bool allow_remote) {
  for (auto f : DATA_IMAGE_FORMS)
    if (detail::starts_with(u, f)) return true;
  for (auto f : LOCAL_URL_FORMS)
    if (detail::starts_with(u, f)) return true;
  return allow_remote && (detail::starts_with(u, "https://") || detail::starts_with(u, "http://"));
}

std::optional<std::string> sanitize_once(std::string_view text, UrlContext& context) {
  std::vector<CssToken> toks = detail::tokenize_css(text);
  std::size_t pos = 0;
  Parser top(toks, pos, std::nullopt);
  std::string out;
  out.reserve(text.size() + 16);
  if (!walk_css_tokens(top, out, context, 0)) return std::nullopt;
  // write_token adds a backslash where a name or string needs an escape, and such text is refused,
  // as .a\:b is. The searches below can therefore read the output literally.
  if (out.find('\\') != std::string::npos) return std::nullopt;
  std::string check = detail::ascii_lower(detail::strip_space_control(out));
  for (auto pat : BLOCKED_CSS_PATTERNS)
    if (check.find(pat) != std::string::npos) return std::nullopt;
  for (std::size_t at = check.find("url("); at != std::string::npos; at = check.find("url(", at + 4)) {
    std::size_t open = at + 4;
    if (open >= check.size() || check[open] != '"') return std::nullopt;
    // No backslash is left, so the next quote must end the URL. In url("blob:x") open is 4 and
    // close is 11, which gives the six characters blob:x.
    std::size_t close = check.find('"', open + 1);
    if (close == std::string::npos) return std::nullopt;
    if (!accepted_url_form(std::string_view(check).substr(open + 1, close - open - 1), context.allow_remote))
      return std::nullopt;
  }
  // Comes last because the backslash would fail the test above. The space ends the escape: <b
  // becomes \3c b, while \3cb would read as U+03CB.
  detail::replace_all(out, "<", "\\3c ");
  return out;
}

}  // namespace

// Replacements can make neighbouring tokens read differently (a "none" written before a name,
// a dropped rule between two words), so the walk runs again on its own output until it stays
// as it is: what the web view reads is then exactly what was checked.
std::optional<std::string> sanitize_css(std::string_view text, UrlContext& context) {
  std::optional<std::string> out = sanitize_once(text, context);
  std::string input(text);
  // Text that the first walk leaves unchanged, empty text included, is returned at once. Otherwise
  // up to three more walks follow, and the fourth must reproduce the third's output. URLs go
  // through sanitize_url again in each walk, so an answer that it keeps changing would prevent the
  // text from settling.
  for (int round = 0; out && *out != input; ++round) {
    if (round == 3) return std::nullopt;
    input = *out;
    out = sanitize_once(input, context);
  }
  return out;
}

}  // namespace morvane::sanitize
