// Contact operations and recipient suggestions of the demo backend (MockState side).
#include <algorithm>
#include <unordered_set>

#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/text.hpp"

namespace morvane::demo {
namespace {

using model::Contact;
using model::ErrorKind;
using model::fail;

// Covers the Unicode white space code points, not just ASCII. Zero-width characters such as U+200B
// count as text.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` and its length in bytes (a bad byte counts as one non-space).
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading one bits of the first byte give the length; a continuation byte or an impossible
  // lead gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80, n is 3, E3 & 0F leaves 3, and
  // two shifts by six give U+3000.
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}

// The pointer leads into the account's contact list, so it must not be kept across an insertion or
// removal there.
Result<Contact*> find_contact(MockAccount& a, std::int64_t id) {
  for (auto& c : a.contacts)
    if (c.id == id) return &c;
  return fail(ErrorKind::Notfound, "contact");
}

// `q` must already be lower case, since only the address side is lowered here. An empty query
// matches every address.
bool addr_matches(const model::Addr& a, std::string_view q) {
  if (q.empty() || contains(unicode_lower(a.email), q)) return true;
  return a.name && contains(unicode_lower(*a.name), q);
}

}  // namespace

// The result is a view of the argument and lives no longer than its text. Text that is all white
// space gives an empty view.
std::string_view trim_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto [c, n] = decode(text, start);
    if (!is_space(c)) break;
    start += n;
  }
  // The end of the last code point that is not white space.
  std::size_t end = start;
  // Scans forward because decode needs a lead byte to start from. For "  a b " the end moves to 3
  // and then to 5, so the inner space stays.
  for (std::size_t i = start; i < text.size();) {
    auto [c, n] = decode(text, i);
    i += n;
    if (!is_space(c)) end = i;
  }
  return text.substr(start, end - start);
}

std::string contact_vcard(const Contact& c) {
  std::string s = "BEGIN:VCARD\r\nVERSION:3.0\r\n";
  s += "FN:" + ics_text(c.display_name) + "\r\n";
  // N is required in vCard 3.0; an absent part is empty.
  const auto part = [](const std::optional<std::string>& v) { return v ? ics_text(*v) : std::string(); };
  // The separating semicolons are written raw, while ics_text escapes those inside a part; this
  // keeps the five positions apart.
  s += "N:" + part(c.last_name) + ";" + part(c.first_name) + ";" + part(c.middle_name) + ";" + part(c.name_prefix) + ";" +
       part(c.name_suffix) + "\r\n";
  // An address-less contact gets no EMAIL line rather than an empty one.
  if (!c.emails.empty()) s += "EMAIL:" + ics_text(c.emails.front()) + "\r\n";
  s += "END:VCARD\r\n";
  return s;
}

// Filters, sorts and only then cuts out the page, so `total` counts all matches. A non-empty
// `folder_ids` overrides both `account_id` and `folder_id`.
model::Page<Contact> MockState::contacts_page(const model::ContactsPageReq& req) const {
  std::string q = req.query ? unicode_lower(*req.query) : std::string();
  struct Item {
    const Contact* c;
    std::string key;
  };
  std::vector<Item> items;
  for (const auto& a : accounts) {
    if (req.folder_ids.empty() && req.account_id && a.account.id != *req.account_id) continue;
    for (const auto& c : a.contacts) {
      if (!req.folder_ids.empty()) {
        bool in = std::any_of(req.folder_ids.begin(), req.folder_ids.end(), [&](const model::FolderRef& f) {
          return f.account_id == c.account_id && f.folder_id == c.folder_id;
        });
        if (!in) continue;
      } else if (req.folder_id && *req.folder_id != c.folder_id) {
        continue;
      }
      if (!q.empty() && !contains(unicode_lower(c.display_name), q) &&
          std::none_of(c.emails.begin(), c.emails.end(), [&](const std::string& e) { return contains(e, q); }))
        continue;
      // The sort key is lowered once per contact here rather than in every comparison.
      items.push_back({&c, unicode_lower(c.file_as ? *c.file_as : c.display_name)});
    }
  }
  // std::string compares as unsigned bytes, a prefix first.
  std::stable_sort(items.begin(), items.end(), [](const Item& x, const Item& y) { return x.key < y.key; });
  model::Page<Contact> page;
  page.total = static_cast<std::uint32_t>(items.size());
  // Clamping the offset first keeps the subtraction below from wrapping. With 45 matches, offset
  // 40 and limit 20, five contacts are returned; an offset past the end gives an empty page.
  std::size_t from = std::min<std::size_t>(req.offset, items.size());
  std::size_t count = std::min<std::size_t>(req.limit, items.size() - from);
  for (std::size_t i = from; i < from + count; ++i) page.items.push_back(*items[i].c);
  return page;
}

// The id is taken before the account is looked up, so a failed call still uses one up. The caller
// learns the new id from the returned copy.
Result<Contact> MockState::contact_create(Contact c) {
  c.id = take_id();
  c.rev = 1;
  c.base_rev.reset();
  auto ar = account_or_error(c.account_id);
  if (!ar) return fail(ar.error());
  (*ar)->contacts.push_back(c);
  return c;
}

Result<Contact> MockState::contact_update(Contact c) {
  auto ar = account_or_error(c.account_id);
  if (!ar) return fail(ar.error());
  auto stored = find_contact(**ar, c.id);
  if (!stored) return fail(stored.error());
  // With stored revision 3, the first save based on 3 succeeds and makes it 4; a second save based
  // on 3 is then a conflict. Without a base revision the stored contact is overwritten
  // unconditionally.
  if (c.base_rev && *c.base_rev != (*stored)->rev)
    return fail(ErrorKind::Conflict, "this contact was changed elsewhere since you opened it");
  c.base_rev.reset();
  c.rev = (*stored)->rev + 1;
  **stored = c;
  return c;
}

Result<void> MockState::contact_delete(std::int64_t account_id, std::int64_t id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  // An unknown id removes nothing and still counts as success, so a delete can be repeated.
  std::erase_if((*ar)->contacts, [&](const Contact& c) { return c.id == id; });
  return {};
}

Result<std::string> MockState::contact_text(std::int64_t account_id, std::int64_t id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  auto c = find_contact(**ar, id);
  if (!c) return fail(c.error());
  return contact_vcard(**c);
}

// The cards follow one another in request order. One missing contact fails the whole call, and no
// partial text is returned.
Result<std::string> MockState::contacts_text(const std::vector<model::ItemRef>& items) {
  std::string s;
  for (const auto& item : items) {
    auto one = contact_text(item.account_id, item.id);
    if (!one) return fail(one.error());
    s += *one;
  }
  return s;
}

// Collects addresses in order of preference: sent mail first, newest to oldest within each
// account, then contacts. The requested account leads both passes, but the others still
// contribute.
std::vector<model::RecipientSuggestion> MockState::recipients_suggest(const model::RecipientsSuggestReq& req) const {
  const std::string q = unicode_lower(trim_space(req.query));
  std::vector<const MockAccount*> order;
  for (const auto& a : accounts) order.push_back(&a);
  if (req.account_id)
    std::stable_partition(order.begin(), order.end(),
                          [&](const MockAccount* a) { return a->account.id == *req.account_id; });

  std::unordered_set<std::string> seen;
  std::vector<model::RecipientSuggestion> out;
  auto offer = [&](const model::Addr& addr, model::SuggestionSource source, std::int64_t account_id) {
    if (!addr_matches(addr, q)) return;
    // The first offer of an address wins, whatever its case. Someone both written to and stored as
    // a contact therefore appears once, as Recent.
    if (seen.insert(unicode_lower(addr.email)).second) out.push_back({addr, source, account_id});
  };
  for (const MockAccount* a : order) {
    auto sent = std::find_if(a->folders.begin(), a->folders.end(),
                             [](const model::Folder& f) { return f.kind == model::FolderKind::Sent; });
    if (sent == a->folders.end()) continue;
    std::vector<const model::MessageSummary*> msgs;
    for (const auto& m : a->messages)
      if (m.folder_id == sent->id) msgs.push_back(&m);
    std::stable_sort(msgs.begin(), msgs.end(), [](auto* x, auto* y) { return x->date > y->date; });
    for (const auto* m : msgs) {
      auto ex = a->extras.find(m->id);
      if (ex == a->extras.end()) continue;
      for (const auto& addr : ex->second.to) offer(addr, model::SuggestionSource::Recent, a->account.id);
      for (const auto& addr : ex->second.cc) offer(addr, model::SuggestionSource::Recent, a->account.id);
    }
  }
  for (const MockAccount* a : order)
    for (const auto& c : a->contacts)
      for (const auto& email : c.emails)
        offer(model::Addr::make(c.display_name, email), model::SuggestionSource::Contact, a->account.id);
  // The limit is applied last, so it trims the least preferred suggestions.
  if (out.size() > req.limit) out.resize(req.limit);
  return out;
}

}  // namespace morvane::demo
