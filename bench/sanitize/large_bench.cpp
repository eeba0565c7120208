// sanitize_message_html on large mail: reply threads, newsletters, word-processor HTML, plain
// text, a message with 200 inline images, and Latin-1 bytes in mail labelled UTF-8. Beside each,
// one HTML5 parse of the same bytes (and freeing its tree) by the parser the sanitiser builds
// on, with the parser's own allocator: what a plain parse of the message costs.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <optional>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "morvane/sanitize/display.hpp"
#include "ratio.hpp"

namespace {

namespace corpus = morvane::bench::corpus;
using morvane::sanitize::DisplayOptions;
using morvane::sanitize::FontMap;
using morvane::sanitize::FontPair;
using morvane::sanitize::FontPlatform;

struct Doc {
  std::string name;
  std::string html;
};

const std::vector<Doc>& docs() {
  static const std::vector<Doc> d = [] {
    std::vector<Doc> v;
    v.push_back({"thread-2MB", corpus::thread(500, 2000000)});
    v.push_back({"thread-2MB-latin1", corpus::as_latin1(corpus::thread(501, 2000000))});
    v.push_back({"newsletter-2MB", corpus::newsletter(502, 2000000)});
    v.push_back({"newsletter-8MB", corpus::newsletter(503, 8000000)});
    v.push_back({"word-processor-2MB", corpus::word_processor(504, 2000000)});
    v.push_back({"plain-text-2MB", corpus::plain_text(506, 2000000)});
    v.push_back({"inline-images-200", corpus::inline_images(507, 200)});
    return v;
  }();
  return d;
}

void sanitize(benchmark::State& state, const Doc& doc) {
  static const FontMap map = FontMap::load(std::nullopt);
  const FontPair fonts{map, FontPlatform::linux};
  DisplayOptions options;
  options.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
    return "morvane://localhost/part/" + std::string(id);
  };
  for (auto _ : state) {
    auto out = morvane::sanitize::sanitize_message_html(fonts, doc.html, options);
    benchmark::DoNotOptimize(out.html.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.html.size()));
}

void parse(benchmark::State& state, const Doc& doc) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, doc.html.data(), doc.html.size());
    benchmark::DoNotOptimize(out);
    gumbo_destroy_output(&options, out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.html.size()));
}

const bool registered = [] {
  for (const Doc& d : docs()) {
    benchmark::RegisterBenchmark(("sanitize/" + d.name).c_str(), sanitize, d)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("html5-parse/" + d.name).c_str(), parse, d)->Unit(benchmark::kMillisecond);
    morvane::bench::compare("sanitize " + d.name + " against one HTML5 parse of it", "sanitize/" + d.name,
                            "html5-parse/" + d.name);
  }
  return true;
}();

}  // namespace
