// Import previews and commits, and PIM drafts, of the demo backend (MockState side).
#include <algorithm>

#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/text.hpp"

namespace morvane::demo {
namespace {

using model::Contact;
using model::DuplicatePolicy;
using model::ErrorKind;
using model::Event;
using model::fail;

// Takes the first folder of the kind in list order. The id 0 returned on a miss is no folder, so
// callers must test `found` before using the result.
std::int64_t folder_of_kind(const MockAccount& a, model::FolderKind kind, bool& found) {
  for (const auto& f : a.folders)
    if (f.kind == kind) {
      found = true;
      return f.id;
    }
  found = false;
  return 0;
}

// Compares the display name and the first address only, both exactly. If just one side has
// addresses the contacts differ; if neither has, the name alone decides. Two "Ann" entries with
// a@x and b@x first are different, whatever further addresses they share.
bool same_contact(const Contact& a, const Contact& b) {
  if (a.display_name != b.display_name) return false;
  if (a.emails.empty() || b.emails.empty()) return a.emails.empty() && b.emails.empty();
  return a.emails.front() == b.emails.front();
}

}  // namespace

Result<model::ImportPreview> MockState::import_file(std::string_view path) {
  std::string lowered = unicode_lower(path);
  // Compares the last four characters, so it works only for extensions of exactly four, dot
  // included. Lowering the path first lets "Team.ICS" pass as ".ics".
  auto ends = [&](std::string_view ext) {
    return lowered.size() >= 4 && std::string_view(lowered).substr(lowered.size() - 4) == ext;
  };
  model::ImportPreview p;
  if (ends(".vcf")) {
    p.kind = model::ImportKind::Vcf;
  } else if (ends(".ics")) {
    p.kind = model::ImportKind::Ics;
  } else {
    return fail(ErrorKind::Invalid, "only .ics and .vcf files can be imported");
  }
  if (accounts.empty()) return fail(ErrorKind::Invalid, "add an account before importing");
  // The seed is the length of the path, so "a.ics" and "b.ics" both seed with 5. The content of
  // the file plays no part.
  MockRng rng(path.size());
  // The id is taken after the checks above, so a refused path uses none up.
  p.preview_id = "imp-" + std::to_string(take_id());
  const MockAccount& src = accounts.front();
  bool has_calendar = false, has_contacts = false;
  std::int64_t calendar = folder_of_kind(src, model::FolderKind::Calendar, has_calendar);
  std::int64_t contacts = folder_of_kind(src, model::FolderKind::Contacts, has_contacts);
  if (p.kind == model::ImportKind::Ics) {
    auto generated = sample_events(rng, src.account.id, calendar, 0);
    // An event the account already holds goes in first. Its uid matches itself below, so an
    // account with three or more events gives a preview with at least one duplicate.
    if (src.events.size() >= 3) p.events.push_back(src.events[2]);
    for (std::size_t i : {5u, 6u})
      if (i < generated.size()) p.events.push_back(generated[i]);
    // The flags run parallel to the items: event_duplicates[i] belongs to events[i], and
    // import_commit relies on that.
    for (const auto& e : p.events)
      p.event_duplicates.push_back(
          std::any_of(src.events.begin(), src.events.end(), [&](const Event& s) { return s.uid == e.uid; }));
  } else {
    auto generated = sample_contacts(rng, 2, 0, src.account.id, contacts);
    if (!src.contacts.empty()) p.contacts.push_back(src.contacts.front());
    for (auto& c : generated) p.contacts.push_back(std::move(c));
    for (const auto& c : p.contacts)
      p.contact_duplicates.push_back(std::any_of(src.contacts.begin(), src.contacts.end(),
                                                 [&](const Contact& s) { return same_contact(s, c); }));
  }
  p.duplicate_policy = DuplicatePolicy::Skip;
  p.target_account_id = src.account.id;
  bool has_target = p.kind == model::ImportKind::Ics ? has_calendar : has_contacts;
  // Without a fitting folder the target stays unset, and import_commit refuses the preview until
  // the caller has chosen one.
  if (has_target) p.target_folder_id = p.kind == model::ImportKind::Ics ? calendar : contacts;
  // Keeps a copy under its id. import_commit reads the items from this copy.
  import_previews.insert_or_assign(p.preview_id, p);
  return p;
}

// Takes only the id, the target and the duplicate policy from the caller's preview. Items and
// duplicate flags come from the stored copy, so changes the caller makes to them have no effect.
Result<std::uint32_t> MockState::import_commit(const model::ImportPreview& preview) {
  auto it = import_previews.find(preview.preview_id);
  if (it == import_previews.end()) return fail(ErrorKind::Notfound, "import preview");
  if (!preview.target_account_id) return fail(ErrorKind::Invalid, "choose an account");
  if (!preview.target_folder_id) return fail(ErrorKind::Invalid, "choose a folder");
  const model::ImportPreview& stored = it->second;
  const std::int64_t account_id = *preview.target_account_id;
  const std::int64_t folder_id = *preview.target_folder_id;
  const DuplicatePolicy policy = preview.duplicate_policy;
  // An item with no flag at its index counts as new.
  auto flag = [](const std::vector<bool>& flags, std::size_t i) { return i < flags.size() && flags[i]; };

  // The account is looked up at the first item that is not skipped; a failure there has
  // imported nothing yet, so the preview stays for another try.
  MockAccount* target = nullptr;
  std::uint32_t count = 0;
  auto prepare = [&](std::int64_t& n) -> Result<void> {
    // Each item that is not skipped takes an id, even one that then updates an existing entry and
    // leaves the id unused.
    n = take_id();
    if (!target) {
      auto ar = account_or_error(account_id);
      if (!ar) return fail(ar.error());
      target = *ar;
    }
    return {};
  };
  for (std::size_t i = 0; i < stored.events.size(); ++i) {
    bool dup = flag(stored.event_duplicates, i);
    if (dup && policy == DuplicatePolicy::Skip) continue;
    std::int64_t n = 0;
    if (auto r = prepare(n); !r) return fail(r.error());
    Event e = stored.events[i];
    e.account_id = account_id;
    e.folder_id = folder_id;
    if (dup && policy == DuplicatePolicy::Update) {
      // The flags were worked out against the first account, but the target may be another one. If
      // it has no such uid, the event is added as a copy further down.
      auto found = std::find_if(target->events.begin(), target->events.end(),
                                [&](const Event& s) { return s.uid == e.uid; });
      if (found != target->events.end()) {
        e.id = found->id;
        // Must be read before the entry is overwritten in the next statement. The entry keeps its
        // id and its revision goes up by one, while all other fields come from the import.
        e.rev = found->rev + 1;
        *found = std::move(e);
        ++count;
        continue;
      }
    }
    e.id = n;
    // Keeps uids apart when a duplicate is added: "abc" with n = 42 becomes "abc-copy-42".
    if (dup) e.uid += "-copy-" + std::to_string(n);
    target->events.push_back(std::move(e));
    ++count;
  }
  for (std::size_t i = 0; i < stored.contacts.size(); ++i) {
    bool dup = flag(stored.contact_duplicates, i);
    if (dup && policy == DuplicatePolicy::Skip) continue;
    std::int64_t n = 0;
    if (auto r = prepare(n); !r) return fail(r.error());
    Contact c = stored.contacts[i];
    c.account_id = account_id;
    c.folder_id = folder_id;
    if (dup && policy == DuplicatePolicy::Update) {
      // Here the display name alone picks the entry to replace, and the first match wins. The
      // address, which same_contact also compares, is not looked at.
      auto found = std::find_if(target->contacts.begin(), target->contacts.end(),
                                [&](const Contact& s) { return s.display_name == c.display_name; });
      if (found != target->contacts.end()) {
        c.id = found->id;
        c.rev = found->rev + 1;
        *found = std::move(c);
        ++count;
        continue;
      }
    }
    c.id = n;
    target->contacts.push_back(std::move(c));
    ++count;
  }
  // Must come after the loops, as `stored` refers into this map entry. A second commit with the
  // same id then gets Notfound.
  import_previews.erase(preview.preview_id);
  return count;
}

// ---------------------------------------------------------------------------------------------
// PIM drafts

model::PimDraft MockState::pim_draft_save(model::PimDraft draft, std::int64_t now) {
  draft.saved_at = now;
  // Each save raises the counter, also when the key was saved before, so the number tells the
  // order of saves within the same `now`.
  pim_draft_seq.insert_or_assign(draft.key, ++pim_draft_saves);
  pim_drafts.insert_or_assign(draft.key, draft);
  return draft;
}

std::vector<model::PimDraft> MockState::pim_draft_list() const {
  std::vector<std::pair<std::uint64_t, model::PimDraft>> items;
  for (const auto& [key, d] : pim_drafts) {
    auto seq = pim_draft_seq.find(key);
    items.emplace_back(seq == pim_draft_seq.end() ? 0 : seq->second, d);
  }
  // Newest first. With equal times the later save leads: of two drafts saved at 1000 with numbers
  // 4 and 5, number 5 comes first. A draft without a number counts as 0.
  std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
    if (x.second.saved_at != y.second.saved_at) return x.second.saved_at > y.second.saved_at;
    return x.first > y.first;
  });
  std::vector<model::PimDraft> out;
  out.reserve(items.size());
  for (auto& [seq, d] : items) out.push_back(std::move(d));
  return out;
}

void MockState::pim_draft_delete(const std::string& key) {
  // Both maps share the key and must be cleared together. Erasing an unknown key does nothing.
  pim_drafts.erase(key);
  pim_draft_seq.erase(key);
}

}  // namespace morvane::demo
