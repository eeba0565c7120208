// The WBXML codec against libwbxml2's conversions of the same bytes: a 512-item Sync answer and
// a 50 MiB answer holding a 40 MiB opaque value. Ends with the ratio lines and our peak memory.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <wbxml/wbxml.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "morvane/eas/wbxml.hpp"

// Allocation accounting for the peak-memory figure (our codec allocates through new).
namespace {
// Bytes now held and the highest that sum has reached. Both are atomic because any thread may
// allocate, and constant-initialised, so allocations made before main are counted correctly.
std::atomic<std::size_t> g_current{0}, g_peak{0};
}
// The standard array forms of new and delete forward to these replacements, so containers and
// strings are counted too. malloc(0) may return null, which would look like exhaustion, hence at
// least one byte.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  // The block's usable size is counted, not n, because delete can read the same figure back and
  // the sum stays balanced.
  const std::size_t now = g_current += malloc_usable_size(p);
  // Raises the peak without a lock: with a peak of 100, reaching 130 stores 130. A failed exchange
  // reloads peak, and the loop ends once another thread has stored as much or more.
  for (std::size_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size must be read before the block is freed.
  g_current -= malloc_usable_size(p);
  std::free(p);
}
// Ignores the size passed in, so both forms subtract exactly what new added.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using morvane::eas::Bytes;
using morvane::eas::Element;
using morvane::eas::Node;

// The index makes each item's id and subject distinct and alternates one flag between "0" and "1";
// body_bytes sets the length of the body and is also written out as text beside it.
Element item(int i, std::size_t body_bytes) {
  return Element(0, 0x07)
      .with_text(0, 0x0D, fmt::format("5:{}", i))
      .with(Element(0, 0x1D)
                .with_text(2, 0x18, "Ann Example <ann@example.com>")
                .with_text(2, 0x16, "Bob <bob@example.com>")
                .with_text(2, 0x14, fmt::format("Subject of message {} with some words", i))
                .with_text(2, 0x0F, "2026-12-15T05:00:00.000Z")
                .with_text(2, 0x15, i % 2 ? "1" : "0")
                .with(Element(17, 0x0A)
                          .with_text(17, 0x06, "2")
                          .with_text(17, 0x0C, std::to_string(body_bytes))
                          .with_text(17, 0x0B, std::string(body_bytes, 'b'))));
}

// The opaque value goes in as one extra item after the others, and 0 leaves it out. The finished
// list is moved into the answer, which avoids copying a tree of many megabytes.
Element sync_answer(int items, std::size_t body_bytes, std::size_t opaque_bytes) {
  Element commands(0, 0x16);
  for (int i = 0; i < items; ++i) commands.push(item(i, body_bytes));
  if (opaque_bytes) {
    commands.push(Element(0, 0x07)
                      .with_text(0, 0x0D, "5:big")
                      .with(Element(0, 0x1D).with(
                          Element(17, 0x0A).with(Element(17, 0x0B).with(
                              Node::opaque(Bytes(opaque_bytes, 0x5A)))))));
  }
  return Element(0, 0x05).with(Element(0, 0x1C).with(Element(0, 0x0F)
                                                         .with_text(0, 0x0B, "1234")
                                                         .with_text(0, 0x12, "5")
                                                         .with_text(0, 0x0E, "1")
                                                         .with(std::move(commands))));
}

// One document in the three forms the benchmarks start from, so both codecs work on the same
// content.
struct Doc {
  Element tree;
  Bytes bytes;
  std::string xml;  // libwbxml2's XML of the same bytes, the input of its encoder
};

// Returns an empty string when the conversion fails. The library hands over a malloc'd buffer that
// outlives the converter, so it is copied and then freed here; on failure it may still be null,
// which free accepts. The casts only satisfy a C interface without const.
std::string peer_to_xml(const Bytes& bytes) {
  WBXMLConvWBXML2XML* conv = nullptr;
  wbxml_conv_wbxml2xml_create(&conv);
  wbxml_conv_wbxml2xml_set_language(conv, WBXML_LANG_ACTIVESYNC);
  wbxml_conv_wbxml2xml_set_gen_type(conv, WBXML_GEN_XML_COMPACT);
  WB_UTINY* xml = nullptr;
  WB_ULONG len = 0;
  const WBXMLError err = wbxml_conv_wbxml2xml_run(conv, const_cast<WB_UTINY*>(bytes.data()),
                                                  static_cast<WB_ULONG>(bytes.size()), &xml, &len);
  wbxml_conv_wbxml2xml_destroy(conv);
  std::string out;
  if (err == WBXML_OK) out.assign(reinterpret_cast<char*>(xml), len);
  std::free(xml);
  return out;
}

// Only the length is returned, and the encoded bytes are freed at once. Without a string table the
// text is written inline.
std::size_t peer_to_wbxml(const std::string& xml) {
  WBXMLConvXML2WBXML* conv = nullptr;
  wbxml_conv_xml2wbxml_create(&conv);
  wbxml_conv_xml2wbxml_set_version(conv, WBXML_VERSION_13);
  wbxml_conv_xml2wbxml_disable_string_table(conv);
  WB_UTINY* out = nullptr;
  WB_ULONG len = 0;
  wbxml_conv_xml2wbxml_run(conv, reinterpret_cast<WB_UTINY*>(const_cast<char*>(xml.data())),
                           static_cast<WB_ULONG>(xml.size()), &out, &len);
  wbxml_conv_xml2wbxml_destroy(conv);
  std::free(out);
  return len;
}

// Builds a document on first request and keeps it. Map entries never move, so references handed
// out earlier stay valid when another is added. Callers ask before their timed loop, so building
// is not measured.
Doc& doc(const std::string& which) {
  static std::map<std::string, Doc> docs;
  auto it = docs.find(which);
  if (it != docs.end()) return it->second;
  // The small document holds 512 bodies of 1 KiB, 512 KiB of text; any other name gives the large
  // one.
  Element tree = which == "sync512" ? sync_answer(512, 1024, 0)
                                    // about 10 MiB of items around the 40 MiB opaque value
                                    : sync_answer(1000, 10 * 1024, 40u << 20);
  Bytes bytes = tree.to_wbxml().value();
  std::string xml = peer_to_xml(bytes);
  if (xml.empty()) fmt::print("libwbxml2 could not read the {} document\n", which);
  return docs.emplace(which, Doc{std::move(tree), std::move(bytes), std::move(xml)}).first->second;
}

// The result is destroyed inside the loop, so the time includes freeing the decoded tree.
void ours_decode(benchmark::State& s, std::string which) {
  const Doc& d = doc(which);
  for (auto _ : s) {
    auto r = morvane::eas::wbxml::decode(d.bytes);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.bytes.size()));
}
void peer_decode(benchmark::State& s, std::string which) {
  const Doc& d = doc(which);
  for (auto _ : s) benchmark::DoNotOptimize(peer_to_xml(d.bytes));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.bytes.size()));
}
// Starts from the element tree, whereas the peer's encoder starts from XML text and has to parse
// it first.
void ours_encode(benchmark::State& s, std::string which) {
  const Doc& d = doc(which);
  for (auto _ : s) benchmark::DoNotOptimize(d.tree.to_wbxml().value());
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.bytes.size()));
}
void peer_encode(benchmark::State& s, std::string which) {
  const Doc& d = doc(which);
  for (auto _ : s) benchmark::DoNotOptimize(peer_to_wbxml(d.xml));
  // Counts the WBXML size and not that of the XML read, so the throughput of all four benchmarks
  // is in the same bytes.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * d.bytes.size()));
}

// Keeps each run's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Records each time under the full benchmark name, then lets the console reporter print as
  // usual. The values are in the run's own time unit, nanoseconds by default; only quotients of
  // them are used, so the unit cancels out.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) seconds[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

// Registers four benchmarks for each of the two documents, runs them, then measures memory and
// prints the ratios from the recorded times.
int main(int argc, char** argv) {
  for (std::string which : {"sync512", "large50"}) {
    benchmark::RegisterBenchmark(("ours_decode/" + which).c_str(), ours_decode, which);
    benchmark::RegisterBenchmark(("libwbxml2_decode/" + which).c_str(), peer_decode, which);
    benchmark::RegisterBenchmark(("ours_encode/" + which).c_str(), ours_encode, which);
    benchmark::RegisterBenchmark(("libwbxml2_encode/" + which).c_str(), peer_encode, which);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Peak memory of one decode of the large document, beyond the input bytes themselves.
  const Doc& large = doc("large50");
  // Drops the peak left by the benchmarks. The document is already built at this point, so its
  // bytes, tree and XML are in base and cancel out of the difference.
  g_peak = g_current.load();
  const std::size_t base = g_current;
  {
    auto r = morvane::eas::wbxml::decode(large.bytes);
    benchmark::DoNotOptimize(r);
  }
  const double peak = static_cast<double>(g_peak - base);
  const double size = static_cast<double>(large.bytes.size());
  fmt::print("peak memory decode large50: {:.1f} MiB for a {:.1f} MiB document ({:.2f}x)\n",
             peak / (1 << 20), size / (1 << 20), peak / size);

  // Peer time over ours: 30 against 10 prints 3.00x, so above 1 we are faster. A benchmark that
  // was filtered out reads as 0 from the map, and its line is skipped.
  for (std::string which : {"sync512", "large50"}) {
    for (std::string op : {"decode", "encode"}) {
      const double ours = reporter.seconds["ours_" + op + "/" + which];
      const double peer = reporter.seconds["libwbxml2_" + op + "/" + which];
      if (ours > 0 && peer > 0) fmt::print("ratio {} {}: {:.2f}x\n", op, which, peer / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
