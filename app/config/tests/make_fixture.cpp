// Writes the fixture front-end that the config tests embed: pages, modules, a style sheet, data,
// an image, font signatures, licence texts and two files with identical contents.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

void put(const fs::path& root, std::string_view rel, std::string_view bytes) {
  fs::path p = root / fs::path(rel);
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "cannot write " << p << "\n";
    std::exit(1);
  }
}

std::string font(std::string_view magic, char fill) {
  std::string b(magic);
  for (int i = 0; i < 300; ++i) b += static_cast<char>(fill + i % 7);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: config_make_fixture DIR\n";
    return 2;
  }
  const fs::path root = argv[1];
  fs::remove_all(root);

  put(root, "index.html",
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"UTF-8\" /><title>Morvane</title>"
      "<script type=\"module\" crossorigin src=\"/assets/main-A1.js\"></script></head>"
      "<body><div id=\"root\"></div></body></html>\n");
  put(root, "compose.html",
      "<!DOCTYPE html>\n<html lang=\"en\"><head><title>New message</title>"
      "<script type=\"module\" crossorigin src=\"/assets/compose-B2.js\"></script></head>"
      "<body><div id=\"compose-root\"></div></body></html>\n");
  // Not UTF-8 throughout: the page is served with the bad byte replaced.
  put(root, "message.html",
      "<html><head><title>Message \xFF</title></head><body><div id=\"message-root\"></div></body>"
      "</html>\n");
  // Inline code is allowed by its own hash; the external module and the style are not listed.
  put(root, "inline.html",
      "<!doctype html><html><head><SCRIPT src=\"/assets/main-A1.js\" type=module></SCRIPT>"
      "<style>p { color: red; }</style></head><body>"
      "<script type=\"module\">document.title = 'inline';</script></body></html>\n");
  put(root, "settings/index.html", "<!doctype html><title>Settings</title>\n");
  put(root, "assets/main-A1.js", "import './chunk-C3.js';\nexport const main = 1;\n");
  put(root, "assets/compose-B2.js", "export const compose = 2; // </script>\n");
  put(root, "assets/chunk-C3.js", std::string(2000, 'x') + "\n");
  put(root, "assets/index-D4.css", "body { margin: 0; }\n");
  put(root, "fonts/fontmap.json", "{\"fonts\": []}\n");
  put(root, "assets/morvane-E5.svg",
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
  // One font under two names (the style sheets' copy and the font folder's).
  put(root, "fonts/emoji/Emoji.woff2", font("wOF2", 'a'));
  put(root, "assets/Emoji-F6.woff2", font("wOF2", 'a'));
  put(root, "fonts/dejavu/DejaVuSans.ttf", font(std::string_view("\x00\x01\x00\x00\x00", 5), 'k'));
  put(root, "fonts/dejavu/LICENSE", "Bitstream Vera Fonts Copyright\n");
  put(root, "fonts/carlito/OFL.txt", "SIL Open Font License 1.1\n");
  put(root, "notes.xyz", "plain words\n");
  put(root, "assets/empty.txt", "");
  put(root, "assets/with space \xC3\xA9.txt", "a name to escape\n");
  put(root, "assets/odd \"quote\" back\\slash.txt", "another name to escape\n");
  return 0;
}
