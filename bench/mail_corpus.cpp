/*
 * Builds a repeatable mail corpus from a seeded random generator and loads it into the message
 * store. The Generator constructor draws a vocabulary, its cumulative word weights and a list of
 * people; next() picks from these, so the mails depend on the seed and on the order of the draws.
 * A data folder needs add_account before with_account_store can hand out a store, and write_inbox
 * has to run before index_all for its mails to be indexed. Failed store calls end the program
 * through die, except in with_account_store, which throws.
 */
#include "mail_corpus.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "morvane/store/app_db.hpp"
#include "morvane/store/fts_index.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/store/stores.hpp"

namespace morvane::bench {

namespace {

// Position is rank: the earlier a word stands, the more often word() picks it. A word listed
// twice, such as "office", keeps its first place.
const char* const kHead[] = {
    "the", "to", "and", "of", "a", "in", "for", "is", "on", "that", "this", "with", "you", "it", "we",
    "be", "are", "as", "at", "have", "meeting", "will", "from", "our", "please", "can", "by", "not", "all",
    "your", "if", "an", "or", "team", "project", "week", "thanks", "report", "update", "next", "time",
    "new", "would", "about", "review", "today", "let", "know", "us", "more", "call", "any", "there",
    "question", "so", "just", "but", "they", "need", "plan", "budget", "draft", "schedule", "customer",
    "monday", "friday", "office", "attached", "document", "feedback", "conference", "confirm",
    "configuration", "contract", "release", "server", "account", "invoice", "quarterly", "agenda",
    "status", "issue", "deadline", "launch", "design", "client", "order", "payment", "travel", "lunch",
    "room", "notes", "follow", "change", "support", "sales", "market", "data", "test", "version",
    "access", "approval", "hiring", "training", "policy", "holiday", "survey", "newsletter", "backup",
    "network", "security", "password", "office", "printer", "shipping", "delivery", "warehouse",
    "inventory", "forecast", "revenue", "partner", "vendor", "legal", "compliance", "audit", "minutes",
    "proposal", "presentation", "slides", "workshop", "webinar", "offsite", "dinner", "birthday",
    "reminder", "summary", "weekly", "monthly", "annual", "morning", "afternoon", "evening", "tomorrow",
    "yesterday", "soon", "later", "earlier", "important", "urgent", "quick", "short", "long", "final",
};
constexpr std::size_t kVocabulary = 40000;
const char* const kSyllables[] = {"ka", "lo", "mi", "ter", "van", "dor", "su", "pel", "ri", "zon", "bex", "tu",
                                  "gar", "fi", "nol", "qua", "sem", "ti", "ro", "vel", "das", "ku", "mor", "pi",
                                  "len", "sa", "bru", "tho", "nex", "wa", "jo", "cri"};
const char* const kPhrases[] = {"quarterly report", "action items", "out of office", "conference call",
                                "project kickoff", "budget approval"};
const char* const kFirst[] = {"Alice", "Bob", "Carol", "David", "Erin", "Frank", "Grace", "Heidi", "Ivan",
                              "Judy", "Mallory", "Niaj", "Olivia", "Peggy", "Rupert", "Sybil", "Trent",
                              "Victor", "Walter", "Yvonne"};
const char* const kLast[] = {"Smith", "Jones", "Taylor", "Brown", "Wilson", "Evans", "Thomas", "Roberts",
                             "Walker", "Wright", "Hughes", "Green", "Hall", "Wood", "Clarke", "Jackson",
                             "Baker", "Harris", "Lewis", "Martin"};
const char* const kDomains[] = {"example.com", "acme.org", "globex.net", "initech.io", "umbrella.co"};

// Being noreturn, it lets callers use a result right after the check. std::exit does not unwind,
// so the callers' local objects are not destroyed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mail corpus: %s\n", what.c_str());
  std::exit(1);
}

// Drops the milliseconds and formats in UTC, which the fixed +0000 requires. The name tables keep
// the result independent of the locale: 1577836800000 gives "Wed, 01 Jan 2020 00:00:00 +0000".
std::string rfc2822_date(std::int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string address_list(const std::vector<Person>& list) {
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} <{}>", p.name, p.email);
  }
  return out;
}

}  // namespace

Generator::Generator(std::uint64_t seed) : rng_(seed) {
  std::set<std::string> seen;
  for (const char* w : kHead) {
    if (seen.insert(w).second) words_.emplace_back(w);
  }
  std::uniform_int_distribution<int> syl(0, std::size(kSyllables) - 1), count(2, 4);
  // Duplicates are drawn again until the vocabulary is full. With 32 syllables, two give at most
  // 1,024 words and three 32,768, so reaching 40,000 depends on the four-syllable words.
  while (words_.size() < kVocabulary) {
    std::string w;
    for (int i = count(rng_); i > 0; --i) w += kSyllables[syl(rng_)];
    if (seen.insert(w).second) words_.push_back(std::move(w));
  }
  double sum = 0;
  // Rank r weighs 1/r, and cdf_ keeps the running sum in step with words_. For 40,000 words the
  // sum is about 11.17, so after the division the first word has a share of about 9% and the tenth
  // 0.9%.
  for (std::size_t r = 1; r <= words_.size(); ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r));
  for (auto& c : cdf_) c /= sum;
  for (const char* f : kFirst) {
    for (const char* l : kLast) {
      std::string first(f), last(l);
      // The domain follows the number of people so far. As there are 20 last names and 5 domains,
      // everyone with the same last name gets the same domain.
      std::string email = first + "." + last + "@" + kDomains[people_.size() % std::size(kDomains)];
      std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return std::tolower(c); });
      people_.push_back({first + " " + last, email});
    }
  }
  // person() favours the front of the list. Without the shuffle the frequent writers would all
  // share the first few first names.
  std::shuffle(people_.begin(), people_.end(), rng_);
}

// date_ms is the caller's running clock: each call moves it on and stamps the mail with the new
// value, so passing the same variable again gives rising dates.
Mail Generator::next(std::int64_t& date_ms) {
  Mail m;
  m.from = person();
  for (int i = std::uniform_int_distribution<int>(1, 3)(rng_); i > 0; --i) m.to.push_back(person());
  // The draw less one is -1, 0 or 1, so one mail in three has a single Cc and the others none.
  for (int i = std::uniform_int_distribution<int>(0, 2)(rng_) - 1; i > 0; --i) m.cc.push_back(person());
  if (chance(0.3)) m.subject = "Re: ";
  m.subject += sentence(std::uniform_int_distribution<int>(3, 8)(rng_), false);
  const int sentences = std::uniform_int_distribution<int>(2, 12)(rng_);
  std::string text;
  for (int s = 0; s < sentences; ++s) {
    // A new paragraph starts before every fourth sentence after the first: twelve sentences break
    // before the fifth and the ninth.
    if (!text.empty()) text += s % 4 == 0 ? "\n\n" : " ";
    text += sentence(std::uniform_int_distribution<int>(5, 16)(rng_), true) + ".";
  }
  // Signs with the first name, the part of the sender's name before the space.
  text += "\n\n" + m.from.name.substr(0, m.from.name.find(' ')) + "\n";
  m.html = chance(0.15);
  m.body = m.html ? "<html><head><title>" + m.subject + "</title></head><body><p>" + text +
                        "</p><p><b>" + m.from.name + "</b></p></body></html>"
                  : text;
  // Between one second and ten minutes later, so no two mails of a run share a date.
  date_ms += std::uniform_int_distribution<std::int64_t>(1000, 600000)(rng_);
  m.date_ms = date_ms;
  m.read = chance(0.8);
  m.flagged = chance(0.05);
  m.attachments = chance(0.1);
  return m;
}

bool Generator::chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

const std::string& Generator::word() {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
  // Finds the first word whose cumulative share reaches u: 0.05 falls in the first word's 9%,
  // while 0.1 lands on the second, whose share ends near 13%. The clamp below keeps a search that
  // runs off the end inside words_.
  const auto at = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
  return words_[std::min<std::size_t>(static_cast<std::size_t>(at), words_.size() - 1)];
}

std::string Generator::sentence(int n, bool phrases) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (!s.empty()) s += ' ';
    // A phrase fills one of the n places, so the sentence may have more than n words. A body
    // averages about 73 places, which makes roughly 0.3 phrases a mail.
    if (phrases && chance(0.004)) {
      s += kPhrases[std::uniform_int_distribution<int>(0, std::size(kPhrases) - 1)(rng_)];
    } else {
      s += word();
    }
  }
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

// A few people write most of the mail.
const Person& Generator::person() {
  const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
  // Cubing u pushes the index to the front: u = 0.5 gives 0.125 * 400 = 50, so half of all picks
  // come from the first 50 people.
  return people_[static_cast<std::size_t>(u * u * u * static_cast<double>(people_.size()))];
}

std::vector<Mail> generate_mail(Generator& gen, int count) {
  std::vector<Mail> mails;
  mails.reserve(static_cast<std::size_t>(count));
  std::int64_t date = 1577836800000;  // 2020-01-01
  for (int i = 0; i < count; ++i) mails.push_back(gen.next(date));
  return mails;
}

std::string rfc822(const Mail& m, int n) {
  std::string s = fmt::format("From: {} <{}>\r\nTo: {}\r\n", m.from.name, m.from.email, address_list(m.to));
  if (!m.cc.empty()) s += "Cc: " + address_list(m.cc) + "\r\n";
  // The empty line at the end closes the headers, so it has to come last, just before the body.
  // write_inbox forms its message ids in the same way from i + 1.
  s += fmt::format(
      "Subject: {}\r\nDate: {}\r\nMessage-ID: <{}@bench.morvane.invalid>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/{}; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n",
      m.subject, rfc2822_date(m.date_ms), n, m.html ? "html" : "plain");
  s += m.body;
  return s;
}


std::int64_t add_account(const std::filesystem::path& data, const std::string& email, const std::string& server_url) {
  model::Account account;
  account.email = email;
  account.server_url = server_url;
  auto app = store::AppDb::open(data);
  if (!app) die(app.error().message);
  auto id = (*app)->add_account(account, std::nullopt);
  if (!id) die(id.error().message);
  return *id;
}

void with_account_store(const std::filesystem::path& data, const std::function<void(store::Store&)>& use) {
  store::StoreOptions options;
  options.background = false;
  auto stores = store::Stores::open_all(data, options);
  if (!stores) throw std::runtime_error(stores.error().message);
  // back() needs at least one account in the folder. stores is local, so the callback should not
  // keep the reference after it returns.
  use(*(*stores)->all().back());
}

void write_inbox(store::Store& store, const std::vector<Mail>& mails) {
  auto folders = store::write_upsert_folders(store, {{"inbox", "Inbox", "0", 2, model::FolderKind::Inbox}});
  if (!folders || folders->empty()) die("folder");
  const std::int64_t folder = folders->front();
  std::vector<std::int64_t> ids;
  ids.reserve(mails.size());
  // 1,200 mails go in as 500, 500 and 200. An empty vector writes no messages, and the fetchers
  // below then stop at once.
  for (std::size_t at = 0; at < mails.size(); at += 500) {
    std::vector<store::MessageUpsert> chunk;
    for (std::size_t i = at; i < std::min(mails.size(), at + 500); ++i) {
      const Mail& m = mails[i];
      store::MessageUpsert u;
      u.server_id = fmt::format("{}", i + 1);
      u.from = model::Addr::make(m.from.name, m.from.email);
      for (const auto& p : m.to) u.to.push_back(model::Addr::make(p.name, p.email));
      for (const auto& p : m.cc) u.cc.push_back(model::Addr::make(p.name, p.email));
      u.subject = m.subject;
      // The preview is cut from readable text, so an HTML mail does not show its tags there.
      const std::string text = m.html ? store::html_to_index_text(m.body) : m.body;
      u.preview = store::first_chars(text, 120);
      u.date = m.date_ms;
      u.size = static_cast<std::int64_t>(m.body.size()) + 400;
      u.read = m.read;
      u.flagged = m.flagged;
      u.has_attachments = m.attachments;
      u.message_id_hdr = fmt::format("<{}@bench.morvane.invalid>", i + 1);
      chunk.push_back(std::move(u));
    }
    auto saved = store::save_messages(store, folder, std::move(chunk), false, std::nullopt);
    if (!saved) die(saved.error().message);
    // ids[i] has to belong to mails[i], since the fetchers pair them by index. This relies on the
    // ids coming back in the order of the chunk.
    ids.insert(ids.end(), saved->begin(), saved->end());
  }
  // Bodies arrive as they are fetched, from a few fetchers at once.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> fetchers;
  for (int t = 0; t < 4; ++t) {
    fetchers.emplace_back([&] {
      // fetch_add hands each index to one thread only, so no body is attached twice. mails and ids
      // are only read from here on and need no lock.
      for (std::size_t i; (i = next.fetch_add(1)) < mails.size();) {
        const auto& body = mails[i].body;
        // The span only points into the mail's string, which stays put because the threads are
        // joined before this function returns.
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
        auto r = store::attach_body(store, ids[i], mails[i].html ? store::BodyKind::Html : store::BodyKind::Text,
                                    store::bytes_source(bytes), false);
        if (!r) failed = true;
      }
    });
  }
  // Destroying a jthread joins it, so all bodies are done before failed is read. A fetcher only
  // sets the flag, and the program is ended from here, once.
  fetchers.clear();
  if (failed) die("attach_body failed");
}

void index_all(store::Store& store, std::uint32_t batch) {
  for (;;) {
    auto n = store::fts_index_batch(store, batch);
    if (!n) die(n.error().message);
    // A pass that reports 0 is the only normal end. An error stops the program, so a failing batch
    // is not tried forever.
    if (*n == 0) break;
  }
}

}  // namespace morvane::bench
