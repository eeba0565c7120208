// Generated mail for the search and scale benchmarks: Zipf-distributed words (a head of common
// English words, a long tail of made-up ones), a few set phrases, senders that write often or
// rarely, dates in order; and the store's own write path for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "morvane/store/store.hpp"

namespace morvane::bench {

struct Person {
  std::string name, email;
};

struct Mail {
  Person from;
  std::vector<Person> to, cc;
  std::string subject, body;
  bool html = false;
  std::int64_t date_ms = 0;
  bool read = false, flagged = false, attachments = false;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed);

  const std::vector<std::string>& words() const { return words_; }
  Mail next(std::int64_t& date_ms);

 private:
  bool chance(double p);
  const std::string& word();
  std::string sentence(int n, bool phrases);
  const Person& person();

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
  std::vector<Person> people_;
};

// `count` messages of the generator seeded with `seed`, from 2020-01-01 on.
std::vector<Mail> generate_mail(Generator& gen, int count);

// The message as RFC 822 text; `n` makes its Message-ID.
std::string rfc822(const Mail& m, int n);

// Adds an ActiveSync account for `email` at `server_url` to the data folder `data`; its id.
std::int64_t add_account(const std::filesystem::path& data, const std::string& email, const std::string& server_url);

// Opens the stores of the data folder `data` without their background work and hands the newest
// account's store to `use`. Throws on a store that cannot be opened.
void with_account_store(const std::filesystem::path& data, const std::function<void(store::Store&)>& use);

// Writes `mails` into a new Inbox of `store` as a sync does: message upserts in chunks of 500,
// then the bodies from four fetchers at once. Stops the program on a failed write.
void write_inbox(store::Store& store, const std::vector<Mail>& mails);

// Runs the full-text index's passes until nothing is left to index.
void index_all(store::Store& store, std::uint32_t batch);

}  // namespace morvane::bench
