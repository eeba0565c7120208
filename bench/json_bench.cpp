// The model's JSON reader and writer against nlohmann::json on the same texts, and the reader
// from an in-memory value against nlohmann's get<T>() on the same values.
#include <benchmark/benchmark.h>

#include <random>

#include "morvane/model/addr.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/json.hpp"
#include "ratio.hpp"
#include "record_testing.hpp"

namespace {

using morvane::model::Addr;
namespace json = morvane::model::json;

// A record of the shapes the store's columns hold: integers, optional texts, lists.
struct Synthetic {
  std::int64_t id = 0;
  std::int64_t date = 0;
  std::uint32_t size = 0;
  bool read = false;
  // An unset text and an empty one are different records: the conversion below leaves the member
  // unset for a missing key or a null, but sets it for "".
  std::optional<std::string> subject;
  std::optional<std::string> preview;
  std::vector<std::string> keywords;
  std::vector<Addr> to;
  // peer_get compares whole records with this; C++20 derives != from it, and a new member joins
  // the comparison by itself.
  friend bool operator==(const Synthetic&, const Synthetic&) = default;
};

}  // namespace

// nlohmann's own conversions for the records read from a value, written as its users write
// them: optional members absent or null, lists with their defaults when missing.
template <>
struct nlohmann::adl_serializer<Addr> {
  // A missing name and a null one both leave a.name at the default it has in the fresh object
  // get<T>() builds. email goes through at(), which throws when the key is missing.
  static void from_json(const nlohmann::json& j, Addr& a) {
    if (auto it = j.find("name"); it != j.end() && !it->is_null()) a.name = it->get<std::string>();
    j.at("email").get_to(a.email);
  }
};

// This and the other specialisations stand outside the unnamed namespace, since a template can
// only be specialised from a namespace enclosing it, and ahead of the first call that would
// instantiate them.
template <>
struct nlohmann::adl_serializer<Synthetic> {
  static void from_json(const nlohmann::json& j, Synthetic& s) {
    j.at("id").get_to(s.id);
    j.at("date").get_to(s.date);
    j.at("size").get_to(s.size);
    j.at("read").get_to(s.read);
    if (auto it = j.find("subject"); it != j.end() && !it->is_null()) s.subject = it->get<std::string>();
    if (auto it = j.find("preview"); it != j.end() && !it->is_null()) s.preview = it->get<std::string>();
    // Unlike the two texts above, the lists let only a missing key through. A null reaches get_to,
    // which throws because it is not an array. Elements of "to" use the Addr conversion above.
    if (auto it = j.find("keywords"); it != j.end()) it->get_to(s.keywords);
    if (auto it = j.find("to"); it != j.end()) it->get_to(s.to);
  }
};

template <>
struct morvane::model::Describe<Synthetic> {
  static constexpr std::string_view name = "Synthetic";
  // Ties each JSON key to a member. The keys have to match those in from_json above, because both
  // readers run on the same values and peer_get stops if their records differ.
  static constexpr auto fields = std::tuple{
      field("id", &Synthetic::id),
      field("date", &Synthetic::date),
      field("size", &Synthetic::size),
      field("read", &Synthetic::read),
      field("subject", &Synthetic::subject),
      field("preview", &Synthetic::preview),
      field("keywords", &Synthetic::keywords, defaults_to_empty),
      field("to", &Synthetic::to, defaults_to_empty),
  };
};

namespace {

// One iteration covers this many entries, so 1 ms in the output is 100 ns an entry. The page set
// reaches the same number as 100 pages of 100 rows.
constexpr int kCount = 10'000;

std::string word(std::mt19937& rng) {
  // The accented entry holds a two-byte UTF-8 character and the quoted one needs escaping, so
  // reader and writer meet more than plain ASCII. The 7 below is this table's length and must
  // follow it.
  static const char* words[] = {"alpha", "Beta", "gamma", "d\xC3\xA9lta", "epsilon", "\"q\"", "zeta"};
  std::string s;
  for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
    if (!s.empty()) s += ' ';
    s += words[rng() % 7];
  }
  return s;
}

// Gives one to five addresses, so a list is never empty. About one in three has an empty name,
// when rng() % 3 is 0.
std::vector<Addr> addrs(std::mt19937& rng) {
  std::vector<Addr> v;
  for (int i = 1 + static_cast<int>(rng() % 5); i > 0; --i)
    v.push_back(Addr::make(rng() % 3 ? word(rng) : "", "user" + std::to_string(rng() % 1000) + "@example.org"));
  return v;
}

// Element i of addr_lists, addr_texts and addr_values is one list as objects, as text and as a
// parsed tree, and likewise for the records. The loops below thus handle the same content in
// different forms.
struct Data {
  std::vector<std::vector<Addr>> addr_lists;
  std::vector<std::string> addr_texts;
  std::vector<Synthetic> records;
  std::vector<std::string> record_texts;
  std::vector<json::Value> addr_values, record_values;

  Data() {
    // The fixed seed repeats the same data on each run, so times can be compared between runs.
    // Adding or moving an rng() call shifts everything drawn after it.
    std::mt19937 rng(7);
    for (int i = 0; i < kCount; ++i) {
      addr_lists.push_back(addrs(rng));
      addr_texts.push_back(json::to_string(addr_lists.back()));
      Synthetic s;
      s.id = i;
      // The draw adds at most 4,294,967,295 ms, about 49.7 days, so the date keeps 13 digits and
      // needs the 64-bit member.
      s.date = 1'700'000'000'000 + static_cast<std::int64_t>(rng());
      s.size = rng();
      s.read = rng() % 2;
      // Three records in four get a subject, the others leave it unset, so present and absent
      // members are both timed.
      if (rng() % 4) s.subject = word(rng);
      if (rng() % 4) s.preview = word(rng) + " " + word(rng) + " " + word(rng);
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) s.keywords.push_back(word(rng));
      s.to = addrs(rng);
      records.push_back(s);
      record_texts.push_back(json::to_string(s));
    }
    // The trees come from the text our writer made, not from the objects. A text that nlohmann
    // rejects throws here, before any timing.
    for (const auto& t : addr_texts) addr_values.push_back(json::Value::parse(t));
    for (const auto& t : record_texts) record_values.push_back(json::Value::parse(t));
  }
};

// Built on the first call and shared afterwards. The BM_ functions evaluate it as an argument,
// before the timed loop starts, so building it is not measured; a run that selects only other sets
// does not build it.
const Data& data() {
  static const Data d;
  return d;
}

template <class T>
void ours_read_text(benchmark::State& st, const std::vector<std::string>& texts) {
  // One iteration reads the whole vector. DoNotOptimize keeps the compiler from dropping a result
  // that nothing else uses.
  for (auto _ : st)
    for (const auto& t : texts) benchmark::DoNotOptimize(json::from_text<T>(t));
}
template <class T>
void ours_read_value(benchmark::State& st, const std::vector<json::Value>& values) {
  for (auto _ : st)
    for (const auto& v : values) benchmark::DoNotOptimize(json::from_value<T>(v));
}
template <class T>
void ours_write(benchmark::State& st, const std::vector<T>& items) {
  for (auto _ : st)
    for (const auto& v : items) benchmark::DoNotOptimize(json::to_string(v));
}
// nlohmann's get<T>() on the same values: a tree already parsed, as ours reads it. Both must
// read the same records.
template <class T>
void peer_get(benchmark::State& st, const std::vector<json::Value>& values) {
  for (const auto& v : values) {
    auto ours = json::from_value<T>(v);
    // A failed read of ours is tested first, so the dereference only happens on a record.
    // Returning right after SkipWithError keeps the timed loop from running.
    if (!ours || *ours != v.get<T>()) return st.SkipWithError("nlohmann reads another record");
  }
  for (auto _ : st)
    for (const auto& v : values) benchmark::DoNotOptimize(v.get<T>());
}
void peer_parse(benchmark::State& st, const std::vector<std::string>& texts) {
  // Stops at the tree, while ours_read_text goes on to the record; peer_parse_get below is the
  // peer that ends at the same point.
  for (auto _ : st)
    for (const auto& t : texts) benchmark::DoNotOptimize(json::Value::parse(t));
}
// The whole road from text to a record through nlohmann: its parse, then get<T>().
template <class T>
void peer_parse_get(benchmark::State& st, const std::vector<std::string>& texts) {
  for (auto _ : st)
    for (const auto& t : texts) benchmark::DoNotOptimize(json::Value::parse(t).get<T>());
}
void peer_dump(benchmark::State& st, const std::vector<json::Value>& values) {
  for (auto _ : st)
    for (const auto& v : values) benchmark::DoNotOptimize(v.dump());
}

// BENCHMARK turns these function names into the benchmark names, and the compare() calls at the
// end repeat them as strings. Renaming one means changing its string too, which the compiler does
// not check.
void BM_AddrListsReadText(benchmark::State& st) { ours_read_text<std::vector<Addr>>(st, data().addr_texts); }
void BM_AddrListsReadValue(benchmark::State& st) { ours_read_value<std::vector<Addr>>(st, data().addr_values); }
void BM_AddrListsWrite(benchmark::State& st) { ours_write(st, data().addr_lists); }
void BM_AddrListsPeerParse(benchmark::State& st) { peer_parse(st, data().addr_texts); }
void BM_AddrListsPeerDump(benchmark::State& st) { peer_dump(st, data().addr_values); }
void BM_AddrListsPeerGet(benchmark::State& st) { peer_get<std::vector<Addr>>(st, data().addr_values); }
void BM_AddrListsPeerParseGet(benchmark::State& st) { peer_parse_get<std::vector<Addr>>(st, data().addr_texts); }
void BM_RecordsReadText(benchmark::State& st) { ours_read_text<Synthetic>(st, data().record_texts); }
void BM_RecordsReadValue(benchmark::State& st) { ours_read_value<Synthetic>(st, data().record_values); }
void BM_RecordsWrite(benchmark::State& st) { ours_write(st, data().records); }
void BM_RecordsPeerParse(benchmark::State& st) { peer_parse(st, data().record_texts); }
void BM_RecordsPeerDump(benchmark::State& st) { peer_dump(st, data().record_values); }
void BM_RecordsPeerGet(benchmark::State& st) { peer_get<Synthetic>(st, data().record_values); }
void BM_RecordsPeerParseGet(benchmark::State& st) { peer_parse_get<Synthetic>(st, data().record_texts); }

BENCHMARK(BM_AddrListsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsPeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsPeerDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsPeerGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddrListsPeerParseGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsReadValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsPeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsPeerDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsPeerGet)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsPeerParseGet)->Unit(benchmark::kMillisecond);

// Real records, filled with random values (texts with escapes and multi-byte characters).
template <class T>
struct RecordSet {
  std::vector<T> items;
  std::vector<std::string> texts;
  std::vector<json::Value> values;
  explicit RecordSet(int n) {
    morvane::model::testing::Rng rng(11);
    for (int i = 0; i < n; ++i) {
      // A new object each round, so nothing of the previous record remains where fill leaves a
      // member alone.
      T v{};
      morvane::model::testing::fill(rng, v);
      items.push_back(v);
      texts.push_back(json::to_string(v));
      values.push_back(json::Value::parse(texts.back()));
    }
  }
};

using SummaryPage = morvane::model::Page<morvane::model::MessageSummary>;

// Passes 0 to the base so that its constructor adds nothing, then fills the inherited vectors
// itself. Only the rows are random; total and the row count are fixed, so the pages are of similar
// weight.
struct PageSet : RecordSet<SummaryPage> {
  // 100 pages of 100 rows each.
  PageSet() : RecordSet<SummaryPage>(0) {
    morvane::model::testing::Rng rng(13);
    for (int p = 0; p < 100; ++p) {
      SummaryPage page;
      page.total = 100;
      page.items.resize(100);
      for (auto& row : page.items) morvane::model::testing::fill(rng, row);
      items.push_back(page);
      texts.push_back(json::to_string(page));
      values.push_back(json::Value::parse(texts.back()));
    }
  }
};

const PageSet& pages() {
  static const PageSet s;
  return s;
}
const RecordSet<morvane::model::Event>& events() {
  static const RecordSet<morvane::model::Event> s(kCount);
  return s;
}
const RecordSet<morvane::model::Contact>& contacts() {
  static const RecordSet<morvane::model::Contact> s(kCount);
  return s;
}

// The document types from here on have no nlohmann conversion above, so they are timed without
// get<T>(); their parsed trees serve only the dump.
void BM_PagesReadText(benchmark::State& st) { ours_read_text<SummaryPage>(st, pages().texts); }
void BM_PagesWrite(benchmark::State& st) { ours_write(st, pages().items); }
void BM_PagesPeerParse(benchmark::State& st) { peer_parse(st, pages().texts); }
void BM_PagesPeerDump(benchmark::State& st) { peer_dump(st, pages().values); }
void BM_EventsReadText(benchmark::State& st) { ours_read_text<morvane::model::Event>(st, events().texts); }
void BM_EventsWrite(benchmark::State& st) { ours_write(st, events().items); }
void BM_EventsPeerParse(benchmark::State& st) { peer_parse(st, events().texts); }
void BM_EventsPeerDump(benchmark::State& st) { peer_dump(st, events().values); }
void BM_ContactsReadText(benchmark::State& st) { ours_read_text<morvane::model::Contact>(st, contacts().texts); }
void BM_ContactsWrite(benchmark::State& st) { ours_write(st, contacts().items); }
void BM_ContactsPeerParse(benchmark::State& st) { peer_parse(st, contacts().texts); }
void BM_ContactsPeerDump(benchmark::State& st) { peer_dump(st, contacts().values); }

BENCHMARK(BM_PagesReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesPeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PagesPeerDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventsPeerDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactsReadText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactsWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactsPeerParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContactsPeerDump)->Unit(benchmark::kMillisecond);

// The lambda runs during static initialisation, before main, and the bool only gives it something
// to initialise. Each call takes a label, then our benchmark, then nlohmann's.
const bool registered = [] {
  using morvane::bench::compare;
  compare("addr lists read from text vs nlohmann parse", "BM_AddrListsReadText", "BM_AddrListsPeerParse");
  compare("addr lists write vs nlohmann dump", "BM_AddrListsWrite", "BM_AddrListsPeerDump");
  compare("records read from text vs nlohmann parse", "BM_RecordsReadText", "BM_RecordsPeerParse");
  compare("records write vs nlohmann dump", "BM_RecordsWrite", "BM_RecordsPeerDump");
  // The text readers appear a second time, now against parse plus get, which also ends in records;
  // above they are set against parsing alone.
  compare("addr lists read from text vs nlohmann parse and get", "BM_AddrListsReadText", "BM_AddrListsPeerParseGet");
  compare("records read from text vs nlohmann parse and get", "BM_RecordsReadText", "BM_RecordsPeerParseGet");
  compare("addr lists read from value vs nlohmann get", "BM_AddrListsReadValue", "BM_AddrListsPeerGet");
  compare("records read from value vs nlohmann get", "BM_RecordsReadValue", "BM_RecordsPeerGet");
  compare("summary pages read from text vs nlohmann parse", "BM_PagesReadText", "BM_PagesPeerParse");
  compare("summary pages write vs nlohmann dump", "BM_PagesWrite", "BM_PagesPeerDump");
  compare("events read from text vs nlohmann parse", "BM_EventsReadText", "BM_EventsPeerParse");
  compare("events write vs nlohmann dump", "BM_EventsWrite", "BM_EventsPeerDump");
  compare("contacts read from text vs nlohmann parse", "BM_ContactsReadText", "BM_ContactsPeerParse");
  compare("contacts write vs nlohmann dump", "BM_ContactsWrite", "BM_ContactsPeerDump");
  return true;
}();

}  // namespace
