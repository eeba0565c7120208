/*
 * Answers a mail client's requests from made-up accounts held in memory: folder lists, message
 * pages, message bodies, attachments, account edits and search. A request for one account first
 * resolves it through account_or_error, then works on that account's messages, extras and drafts.
 * Lists take their rows from an index per account, and sorted_page orders and copies only the page
 * asked for. Flag changes, moves and deletes edit the message rows, recount the folders and return
 * the folders they touched, so a caller knows what to refresh. Search has two steps: search_groups
 * collects the hits by account, then plan_search orders them and cuts them into batches.
 */
#include "morvane/demo/mock_state.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "morvane/demo/text.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/store/fts_index.hpp"

namespace morvane::demo {
namespace {

using model::AppError;
using model::ErrorKind;
using model::fail;
using model::FolderKind;
using model::MessageSummary;

// Returns a reference into the message, so it must not outlive the message. The address stands in
// only when the name is absent; a name that is present but empty is used as it is.
const std::string& sender_text(const MessageSummary& m) { return m.from.name ? *m.from.name : m.from.email; }

std::string sender_key(const MessageSummary& m) { return unicode_lower(sender_text(m)); }

// Date first, then id, so messages with equal sort fields still get a fixed order and do not jump
// between pages.
std::strong_ordering tie_break(const MessageSummary& a, const MessageSummary& b) {
  if (auto c = a.date <=> b.date; c != 0) return c;
  return a.id <=> b.id;
}

std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char> compares as unsigned bytes
  return c < 0 ? std::strong_ordering::less
               : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_primary(const MessageSummary& a, const MessageSummary& b,
                                     model::SortField field) {
  using model::SortField;
  // Ascending for each field; a descending sort is made by the caller. False orders before true,
  // so unflagged messages come first under Flag. The text fields build two lowered strings per
  // call, which is why sorted_page compares cached keys instead.
  switch (field) {
    case SortField::Date: return a.date <=> b.date;
    case SortField::From: return compare_text(sender_key(a), sender_key(b));
    case SortField::Subject: return compare_text(unicode_lower(a.subject), unicode_lower(b.subject));
    case SortField::Size: return a.size <=> b.size;
    case SortField::Flag: return a.flagged <=> b.flagged;
    case SortField::Importance:
      return static_cast<std::uint8_t>(a.importance) <=> static_cast<std::uint8_t>(b.importance);
  }
  // Reached only for a value outside the enumerators; the messages then count as equal and the
  // tie-break decides.
  return std::strong_ordering::equal;
}

// A row of a list: the message, and its lowered key when the sort is by text.
struct ListRef {
  // Not owned: it points into the account's messages, so a reference is good only until that
  // vector changes.
  const MessageSummary* m;
  // Points into the index's text keys, and is null when the sort is not by text. The comparison in
  // sorted_page dereferences it without a check, so both sides must use text_sort to decide.
  const std::string* key;
};

bool text_sort(model::SortField f) { return f == model::SortField::From || f == model::SortField::Subject; }

// Orders the references just far enough to copy out one page: the page's rows in order, the
// rows before it only split off. The result is the same as a stable sort of all of them.
model::Page<MessageSummary> sorted_page(const std::vector<ListRef>& refs, model::Sort sort, std::uint32_t offset,
                                        std::uint32_t limit) {
  model::Page<MessageSummary> page;
  page.total = static_cast<std::uint32_t>(refs.size());
  // Clamping the start to the size keeps the subtraction on the next line from wrapping below zero
  // when the offset lies past the end.
  const std::size_t start = std::min<std::size_t>(offset, refs.size());
  const std::size_t count = std::min<std::size_t>(std::min(limit, kMaxPage), refs.size() - start);
  // An empty page still carries the total, so a caller that asked past the end learns how many
  // rows there are.
  if (count == 0) return page;
  struct Item {
    ListRef ref;
    std::size_t order;  // the position among the references: the last tie-break, as a stable sort
  };
  std::vector<Item> items;
  items.reserve(refs.size());
  for (const auto& r : refs) items.push_back({r, items.size()});
  const bool text = text_sort(sort.field);
  const bool desc = sort.dir == model::SortDir::Desc;
  const auto before = [&](const Item& a, const Item& b) {
    std::strong_ordering c =
        text ? compare_text(*a.ref.key, *b.ref.key) : compare_primary(*a.ref.m, *b.ref.m, sort.field);
    if (c == 0) c = tie_break(*a.ref.m, *b.ref.m);
    // Neither nth_element nor partial_sort is stable. Comparing positions last leaves no two items
    // equal, which makes the result the same on each run; this step ignores the direction, as a
    // stable sort would.
    if (c == 0) return a.order < b.order;
    // The direction turns the whole comparison round, the date and id tie-break included.
    return desc ? c > 0 : c < 0;
  };
  const auto first = items.begin() + static_cast<std::ptrdiff_t>(start);
  // With 1000 rows, offset 100 and limit 50 (if kMaxPage allows it), this puts the row of rank 100
  // at position 100 and the 100 rows that sort before it in front, unordered. The partial sort
  // then has to order only positions 100 to 149.
  if (start > 0) std::nth_element(items.begin(), first, items.end(), before);
  std::partial_sort(first, first + static_cast<std::ptrdiff_t>(count), items.end(), before);
  page.items.reserve(count);
  for (std::size_t i = start; i < start + count; ++i) page.items.push_back(*items[i].ref.m);
  return page;
}

// The account's index, worked out again when its messages changed.
ListIndex::Account& index_of(ListIndex& index, const MockAccount& a) {
  ListIndex::Account& x = index.accounts[a.account.id];
  // The pointer and the size reveal a vector that was reallocated, grew or shrank. A folder_id
  // changed in place alters neither, so only the version can show that the rows must be grouped
  // again.
  if (x.built && x.version == a.messages_version && x.data == a.messages.data() && x.size == a.messages.size())
    return x;
  // Only the folder rows are dropped. The text keys stay, because add_refs checks each one against
  // the message's present text before using it.
  x.folders.clear();
  // Rows are visited in ascending order, so each folder's list keeps the order of the messages
  // vector.
  for (std::size_t row = 0; row < a.messages.size(); ++row)
    x.folders[a.messages[row].folder_id].push_back(static_cast<std::uint32_t>(row));
  x.built = true;
  x.version = a.messages_version;
  x.data = a.messages.data();
  x.size = a.messages.size();
  return x;
}

// Adds the account's rows `rows` (all of them when null) that `pass` lets through, with their
// text keys when `field` sorts by text.
template <class Pass>
void add_refs(std::vector<ListRef>& out, ListIndex::Account& x, const MockAccount& a,
              const std::vector<std::uint32_t>* rows, model::SortField field, Pass pass) {
  std::vector<ListIndex::TextKey>* keys = nullptr;
  if (text_sort(field)) {
    keys = field == model::SortField::From ? &x.sender_keys : &x.subject_keys;
    // Sized for all rows before any pointer to a key is taken: growing the vector later would move
    // the strings that the references already point to.
    keys->resize(a.messages.size());
  }
  const auto add = [&](std::size_t row) {
    const MessageSummary& m = a.messages[row];
    if (!pass(m)) return;
    const std::string* key = nullptr;
    if (keys) {
      ListIndex::TextKey& k = (*keys)[row];
      const std::string& text = field == model::SortField::From ? sender_text(m) : m.subject;
      // The stored text is compared with the present one, so a row that now holds another message
      // gets a new key, while an unchanged row skips the lowering.
      if (!k.set || k.text != text) k = {true, text, unicode_lower(text)};
      key = &k.lowered;
    }
    out.push_back({&m, key});
  };
  if (rows) {
    for (std::uint32_t row : *rows) add(row);
  } else {
    for (std::size_t row = 0; row < a.messages.size(); ++row) add(row);
  }
}

const model::Folder* first_of_kind(const MockAccount& a, FolderKind kind) {
  for (const auto& f : a.folders)
    if (f.kind == kind) return &f;
  return nullptr;
}

// The set filters out repeats and the vector keeps the order in which the folders were first met.
void add_touched(Touched& t, std::unordered_set<std::int64_t>& seen, std::int64_t folder) {
  if (seen.insert(folder).second) t.folders.push_back(folder);
}

constexpr std::string_view kNewsHost = "news.orvix.example";
constexpr std::string_view kNewsCompany = "Orvix";

}  // namespace

// Always ascending, and equal only when the field, the date and the id all match.
std::strong_ordering compare_messages(const MessageSummary& a, const MessageSummary& b,
                                      model::SortField field) {
  if (auto c = compare_primary(a, b, field); c != 0) return c;
  return tie_break(a, b);
}

// Puts the parts into one of several fixed templates chosen by the style; a style above 5 gets the
// last one. Body and sender go in exactly as given, so the caller must escape them first. Only
// style 3 looks at remote_allowed and only style 5 uses logo_url.
std::string render_html(std::uint8_t style, std::string_view body, std::string_view sender,
                        bool remote_allowed, std::string_view logo_url) {
  std::string h;
  auto add = [&](std::string_view s) { h.append(s); };
  switch (style) {
    case 0:
      add("<div class=WordSection1><p class=MsoNormal style='font-family:\"Calibri\",sans-serif;"
          "font-size:11.0pt'>Hi ");
      add(kOwnerFirstName);
      add(",<o:p></o:p></p><p class=MsoNormal style='font-family:\"Calibri\",sans-serif'>");
      add(body);
      add("<o:p></o:p></p><p class=MsoNormal><b><span style='font-family:\"Cambria\",serif;"
          "color:#1F3864'>");
      add(sender);
      add("</span></b><br><span style='font-family:\"Segoe UI\",sans-serif;font-size:9pt;"
          "color:gray'>Sent from Outlook</span></p></div>");
      break;
    case 1:
      add("<div dir=\"ltr\">Hey,<div><br></div><div>");
      add(body);
      add("</div><div><br></div><div>Cheers,<br>");
      add(sender);
      add("</div><div class=\"gmail_quote\"><blockquote class=\"gmail_quote\" style=\"margin:0 0 0 "
          ".8ex;border-left:1px #ccc solid;padding-left:1ex\">Earlier message text…</blockquote>"
          "</div></div>");
      break;
    case 2:
      add("<html><body style=\"font-family: -apple-system, Helvetica Neue\"><div>");
      add(body);
      add("</div><br><div>Sent from my iPhone</div></body></html>");
      break;
    case 3:
      add("<table width=\"100%\" bgcolor=\"#f4f4f4\"><tr><td align=\"center\"><table width=\"600\" "
          "style=\"font-family:Arial,sans-serif\"><tr><td>");
      // The only remote picture in the templates. When it is not allowed, a placeholder of the
      // same width and without a source takes its place, so nothing is fetched and the layout
      // keeps its width.
      if (remote_allowed) {
        add("<img src=\"https://");
        add(kNewsHost);
        add("/banner.jpg\" width=\"600\" alt=\"banner\">");
      } else {
        add("<img alt=\"banner\" width=\"600\" style=\"background:#eee;height:120px\">");
      }
      add("</td></tr><tr><td style=\"padding:24px\"><h1 style=\"font-family:'Times New Roman'\">"
          "This month at ");
      add(kNewsCompany);
      add("</h1><p>");
      add(body);
      add("</p><a href=\"https://");
      add(kNewsHost);
      add("/read\" style=\"background:#0067b8;color:#fff;padding:10px 18px;text-decoration:none\">"
          "Read more</a></td></tr></table></td></tr></table>");
      break;
    case 4:
      add("<div dir=\"rtl\" style=\"font-family:Tahoma\"><p>");
      add(body);
      add("</p><p>\u0645\u0639 \u0627\u0644\u062A\u062D\u064A\u0627\u062A\u060C ");
      add(sender);
      add("</p></div>");
      break;
    case 5:
      add("<p style=\"font-family:'Courier New'\">");
      add(body);
      add("</p><p><img src=\"");
      add(logo_url);
      // The space after the two dashes belongs to the customary signature separator line, so it
      // must not be trimmed.
      add("\" alt=\"logo\" width=\"64\"></p><pre>-- \n");
      add(sender);
      add("\nThunderbird</pre>");
      break;
    default:
      add("<p>");
      add(body);
      add("</p><p>こんにちは 你好 안녕하세요 \U0001F44B\U0001F3FD \U0001F1FA\U0001F1F8 "
        "\U0001F468\u200D\U0001F469\u200D\U0001F467</p><p>");
      add(sender);
      add("</p>");
      break;
  }
  return h;
}

MockState MockState::generate(double scale) {
  MockState s;
  // One generator serves both accounts in turn, so swapping the two calls below would change the
  // data of both.
  MockRng rng(kSeed);
  s.accounts.push_back(generate_account(rng, sample_work_account(), scale, 0));
  // The personal account is made at a tenth of the scale and with its own id base.
  s.accounts.push_back(generate_account(rng, sample_personal_account(), scale * 0.1, kPersonalIdBase));
  return s;
}

// The pointer leads into the accounts list, so do not keep it across account_add or
// account_remove. Null means that no account has the id.
MockAccount* MockState::find_account(std::int64_t id) {
  for (auto& a : accounts)
    if (a.account.id == id) return &a;
  return nullptr;
}

Result<MockAccount*> MockState::account_or_error(std::int64_t id) {
  if (MockAccount* a = find_account(id)) return a;
  return fail(ErrorKind::Notfound, "account");
}

std::int64_t MockState::take_id() {
  // Steps first and returns after, so next_id holds the last id given out: from 10 the call
  // returns 11 and leaves 11 behind.
  next_id = wrap_add(next_id, 1);
  return next_id;
}

// ---------------------------------------------------------------------------------------------
// Lists

Result<std::vector<model::Folder>> MockState::folders_list(std::int64_t account_id) {
  auto a = account_or_error(account_id);
  if (!a) return fail(a.error());
  // A copy, because the draft count is added only for the reply. Adding it to the stored folders
  // would count the drafts again on each call.
  std::vector<model::Folder> out = (*a)->folders;
  // The saved drafts count in the Drafts folder that lists them.
  if (const model::Folder* drafts = first_of_kind(**a, FolderKind::Drafts)) {
    for (auto& f : out)
      if (f.id == drafts->id) f.total += static_cast<std::uint32_t>((*a)->drafts.size());
  }
  return out;
}

Result<model::Page<MessageSummary>> MockState::messages_page(const model::MessagesPageReq& req) {
  auto a = account_or_error(req.account_id);
  if (!a) return fail(a.error());
  // Must come before the rows are read: the index holds positions in the messages vector, and old
  // positions would name other messages or lie past its end.
  ListIndex::Account& x = index_of(list_index, **a);
  std::vector<ListRef> refs;
  // A folder with no messages, or an unknown one, has no entry; the result is then an empty page,
  // not an error.
  if (auto it = x.folders.find(req.folder_id); it != x.folders.end()) {
    refs.reserve(it->second.size());
    add_refs(refs, x, **a, &it->second, req.sort.field, [](const MessageSummary&) { return true; });
  }
  const model::Folder* drafts_folder = first_of_kind(**a, FolderKind::Drafts);
  // Without saved drafts to put in front, the folder's own page is already the answer.
  if (!drafts_folder || drafts_folder->id != req.folder_id || (*a)->drafts.empty())
    return sorted_page(refs, req.sort, req.offset, req.limit);
  // Saved drafts first, in every order, then the folder's messages.
  std::vector<MessageSummary> rows = draft_rows(**a, req.folder_id);
  const auto d = static_cast<std::uint32_t>(rows.size());
  model::Page<MessageSummary> out;
  // Drafts and messages form one list with the d drafts at its head. With 3 drafts, offset 2 and
  // limit 10, this takes the last draft and leaves 9 places for messages from offset 0. With
  // offset 5 it takes none, and the messages start at offset 2.
  for (std::uint32_t i = req.offset; i < d && out.items.size() < req.limit; ++i) out.items.push_back(std::move(rows[i]));
  const auto rest = static_cast<std::uint32_t>(req.limit - out.items.size());
  auto stored = sorted_page(refs, req.sort, req.offset > d ? req.offset - d : 0, rest);
  // The total covers both parts whatever the page shows, so paging can run through the drafts into
  // the messages.
  out.total = stored.total + d;
  for (auto& m : stored.items) out.items.push_back(std::move(m));
  return out;
}

model::Page<MessageSummary> MockState::unified_page(const model::UnifiedPageReq& req) {
  std::vector<ListRef> refs;
  // References from all accounts go into one list that is sorted once at the end, so the page
  // mixes accounts by the sort order instead of showing one after another.
  for (const auto& a : accounts) {
    ListIndex::Account& x = index_of(list_index, a);
    const model::Folder* inbox = first_of_kind(a, FolderKind::Inbox);
    const model::Folder* trash = first_of_kind(a, FolderKind::Trash);
    const model::Folder* junk = first_of_kind(a, FolderKind::Junk);
    switch (req.view) {
      case model::UnifiedView::AllInboxes:
        // Leaves only the switch: an account without an inbox adds nothing and the loop goes on to
        // the next.
        if (!inbox) break;
        if (auto it = x.folders.find(inbox->id); it != x.folders.end())
          add_refs(refs, x, a, &it->second, req.sort.field, [](const MessageSummary&) { return true; });
        break;
      case model::UnifiedView::Flagged:
        // Null rows mean a pass over the whole account, so flagged messages are found in every
        // folder, Trash and Junk included.
        add_refs(refs, x, a, nullptr, req.sort.field, [](const MessageSummary& m) { return m.flagged; });
        break;
      case model::UnifiedView::Unread:
        add_refs(refs, x, a, nullptr, req.sort.field, [&](const MessageSummary& m) {
          // Unread mail in Trash or Junk is left out. An account that lacks one of these folders
          // has nothing to leave out for it, hence the null checks.
          return !m.read && !(trash && m.folder_id == trash->id) && !(junk && m.folder_id == junk->id);
        });
        break;
    }
  }
  return sorted_page(refs, req.sort, req.offset, req.limit);
}

// ---------------------------------------------------------------------------------------------
// Message view

Result<model::MessageContent> MockState::message_get(std::int64_t account_id, std::int64_t message_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  // Negative ids stand for rows of saved drafts. If no draft answers to the id, the search goes on
  // among the messages.
  if (message_id < 0) {
    if (auto draft = draft_row_content(a, message_id)) return std::move(*draft);
  }
  const MessageSummary* found = nullptr;
  for (const auto& m : a.messages) {
    if (m.id == message_id) {
      found = &m;
      break;
    }
  }
  if (!found) return fail(ErrorKind::Notfound, "message");
  auto ex = a.extras.find(message_id);
  // A message needs both its summary and its extras to be shown; with either one absent it counts
  // as not found.
  if (ex == a.extras.end()) return fail(ErrorKind::Notfound, "message");
  const MessageSummary& s = *found;
  const MockMessageExtras& x = ex->second;

  // Lowered because remote_content_allow stores lowered keys. Pictures are allowed by the global
  // setting, by the exact address or by the key of its domain.
  std::string address = unicode_lower(s.from.email);
  bool remote = settings.remote_content == model::RemoteContentPolicy::AllowAll ||
                a.remote_allowed.contains(address) || a.remote_allowed.contains(domain_key(address));

  // render_html inserts its arguments unchanged, so text that came with the message is escaped
  // here.
  std::string body = escape_html(s.preview);
  std::string sender = escape_html(s.from.name ? *s.from.name : s.from.email);
  std::string logo;
  // The first inline attachment serves as the logo; with none, the address stays empty.
  for (const auto& att : x.attachments) {
    if (att.inline_) {
      logo = model::blob_url(account_id, message_id, att.id);
      break;
    }
  }

  model::MessageContent c;
  c.summary = s;
  c.to = x.to;
  c.cc = x.cc;
  c.html = render_html(x.html_style, body, sender, remote, logo);
  c.text = s.preview;
  // Only style 3 holds a remote picture, so for the other styles there is nothing to report as
  // blocked.
  c.remote_content_blocked = x.html_style == 3 && !remote;
  c.remote_content_allowed = remote;
  // Stored HTML replaces the rendered template, while the plain text remains the preview. The
  // style says nothing about this HTML, so the blocked mark then depends on the permission alone.
  if (auto o = html_overrides.find({account_id, message_id}); o != html_overrides.end()) {
    c.html = o->second;
    c.remote_content_blocked = !remote;
  }
  c.attachments = x.attachments;
  // The meeting is worked out from the subject and the message's date on each call, not stored.
  // The end lies 3600000 after the start, the difference between the two offsets.
  if (contains(s.subject, "Meeting")) {
    model::MeetingInfo mi;
    mi.start = wrap_add(s.date, 172800000);
    mi.end = wrap_add(s.date, 176400000);
    mi.location = "Teams";
    mi.organizer = s.from;
    mi.all_day = false;
    c.meeting = std::move(mi);
  }
  return c;
}

// The lowered sender is the key message_get looks up, either as a full address or as the key of a
// domain. Allowing twice or withdrawing an absent key changes nothing and still succeeds.
// Withdrawing an address leaves a permission for its domain in force.
Result<void> MockState::remote_content_allow(std::int64_t account_id, const model::RemoteContentAllow& req) {
  auto a = account_or_error(account_id);
  if (!a) return fail(a.error());
  std::string key = unicode_lower(req.sender);
  if (req.allow) {
    (*a)->remote_allowed.insert(std::move(key));
  } else {
    (*a)->remote_allowed.erase(key);
  }
  return {};
}

Result<AttachmentInfo> MockState::find_attachment(std::int64_t account_id, std::int64_t message_id,
                                                  std::int64_t attachment_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  auto to_info = [](const auto& att) { return AttachmentInfo{att.name, att.mime, att.size, {}, att.inline_}; };
  // An id that has extras belongs to a message, and the search ends there: a missing attachment is
  // reported at once, without trying the drafts.
  if (auto ex = a.extras.find(message_id); ex != a.extras.end()) {
    for (const auto& att : ex->second.attachments)
      if (att.id == attachment_id) {
        AttachmentInfo info = to_info(att);
        // A sent message's attachment is the file its draft was given.
        if (auto f = draft_files.find(attachment_id); f != draft_files.end()) info.file = f->second;
        return info;
      }
    return fail(ErrorKind::Notfound, "attachment");
  }
  // A draft attachment: the negated draft id stands in the message place. The smallest i64 has
  // no positive counterpart, so it names no draft.
  if (message_id == std::numeric_limits<std::int64_t>::min()) return fail(ErrorKind::Notfound, "attachment");
  // Both signs are accepted: -42 and 42 each lead to draft 42.
  std::int64_t draft_id = message_id < 0 ? -message_id : message_id;
  auto d = a.drafts.find(draft_id);
  if (d == a.drafts.end()) return fail(ErrorKind::Notfound, "attachment");
  for (const auto& att : d->second.attachments)
    if (att.id == attachment_id) {
      AttachmentInfo info = to_info(att);
      if (auto f = draft_files.find(attachment_id); f != draft_files.end()) info.file = f->second;
      return info;
    }
  return fail(ErrorKind::Notfound, "attachment");
}

// ---------------------------------------------------------------------------------------------
// Message changes

Result<Touched> MockState::set_flags(const model::SetFlagsReq& req) {
  auto ar = account_or_error(req.account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  // A set allows one pass over the messages however many ids are given. Repeated ids have no
  // further effect and unknown ones are passed over without an error.
  std::unordered_set<std::int64_t> ids(req.ids.begin(), req.ids.end());
  Touched t{req.account_id, {}};
  std::unordered_set<std::int64_t> seen;
  for (auto& m : a.messages) {
    if (!ids.contains(m.id)) continue;
    // An absent value leaves that flag alone, so read and flagged can be set separately or
    // together.
    if (req.read) m.read = *req.read;
    if (req.flagged) m.flagged = *req.flagged;
    add_touched(t, seen, m.folder_id);
  }
  // Once after the loop, so the folder counts are worked out from the final flags.
  recount_folders(a);
  return t;
}

Result<Touched> MockState::move_to_folder(std::int64_t account_id, const std::vector<std::int64_t>& ids,
                                          std::int64_t target_folder_id) {
  auto ar = account_or_error(account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  bool known = std::any_of(a.folders.begin(), a.folders.end(),
                           [&](const model::Folder& f) { return f.id == target_folder_id; });
  // Checked before any message is changed, so an unknown target leaves the account as it was.
  if (!known) return fail(ErrorKind::Notfound, "target folder");
  std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  Touched t{account_id, {}};
  std::unordered_set<std::int64_t> seen;
  for (auto& m : a.messages) {
    if (!wanted.contains(m.id)) continue;
    // The source folder has to be noted before the next line overwrites it.
    add_touched(t, seen, m.folder_id);
    m.folder_id = target_folder_id;
  }
  // The target is reported even when none of the ids matched; if it is already in the list, it is
  // not added again.
  add_touched(t, seen, target_folder_id);
  recount_folders(a);
  return t;
}

Result<Touched> MockState::delete_messages(const model::DeleteReq& req) {
  auto ar = account_or_error(req.account_id);
  if (!ar) return fail(ar.error());
  MockAccount& a = **ar;
  const model::Folder* trash = first_of_kind(a, FolderKind::Trash);
  // An ordinary delete is a move to Trash. Without a Trash folder the messages are erased, just as
  // for a permanent delete.
  if (!req.permanent && trash) return move_to_folder(req.account_id, req.ids, trash->id);
  std::unordered_set<std::int64_t> wanted(req.ids.begin(), req.ids.end());
  Touched t{req.account_id, {}};
  std::unordered_set<std::int64_t> seen;
  // The folder is recorded inside the test because the row is gone afterwards. Erasing also shifts
  // the later rows, so pointers and row numbers taken earlier no longer hold.
  std::erase_if(a.messages, [&](const MessageSummary& m) {
    if (!wanted.contains(m.id)) return false;
    add_touched(t, seen, m.folder_id);
    return true;
  });
  recount_folders(a);
  return t;
}

Result<Touched> MockState::junk_messages(const model::JunkReq& req) {
  auto ar = account_or_error(req.account_id);
  if (!ar) return fail(ar.error());
  // Clearing the junk mark moves the messages to the Inbox, not back to the folder they came from.
  const model::Folder* target = first_of_kind(**ar, req.junk ? FolderKind::Junk : FolderKind::Inbox);
  if (!target) return fail(ErrorKind::Notfound, "the server has no Junk folder for this account");
  return move_to_folder(req.account_id, req.ids, target->id);
}

// ---------------------------------------------------------------------------------------------
// Accounts, settings, status

Result<model::Account> MockState::account_add(const model::AccountAdd& req) {
  std::size_t at = req.email.find('@');
  if (at == std::string::npos) return fail(ErrorKind::Invalid, "email address is not valid");
  // Tested before take_id, so a rejected login uses up no id and adds no account.
  if (req.password == kRejectedPassword)
    return fail(ErrorKind::Auth, "the server rejected the user name or password");
  std::int64_t id = take_id();
  model::Account acc;
  acc.id = id;
  acc.email = req.email;
  acc.display_name = req.email;
  std::string_view rest = std::string_view(req.email).substr(at + 1);
  // Ends at a second @ if there is one: for a@b@c the domain is b. It matters only when no server
  // address was given.
  std::string domain(rest.substr(0, rest.find('@')));
  acc.server_url = req.server_url ? *req.server_url : "https://" + domain + "/Microsoft-Server-ActiveSync";
  acc.protocol_version = "14.1";
  // The count before the account is added, so the first account gets 0 and the next one 1.
  acc.sort_order = static_cast<std::int32_t>(accounts.size());
  MockRng rng(static_cast<std::uint64_t>(id));
  // The id gives both the generator's seed and the base for the account's own ids: account 5
  // starts from 50000000, ten million away from account 4.
  accounts.push_back(generate_account(rng, acc, 0.02, wrap_mul(id, 10000000)));
  return acc;
}

std::vector<model::Account> MockState::account_list() const {
  std::vector<model::Account> out;
  for (const auto& a : accounts) out.push_back(a.account);
  // Stable, so accounts with the same sort order stay in the order in which they are stored.
  std::stable_sort(out.begin(), out.end(),
                   [](const model::Account& x, const model::Account& y) { return x.sort_order < y.sort_order; });
  return out;
}

Result<model::Account> MockState::account_update(const model::AccountUpdate& req) {
  auto ar = account_or_error(req.id);
  if (!ar) return fail(ar.error());
  model::Account& acc = (*ar)->account;
  // Only the fields present in the request are written. A present but empty name or signature
  // therefore replaces the old one, while an absent one keeps it.
  if (req.display_name) acc.display_name = *req.display_name;
  if (req.signature_html) acc.signature_html = *req.signature_html;
  if (req.sort_order) acc.sort_order = *req.sort_order;
  // The record reads an absent and a null imap alike (leave unchanged), so a present value
  // always carries settings.
  if (req.imap) acc.imap = *req.imap;
  return acc;
}

void MockState::account_remove(std::int64_t id) {
  std::erase_if(accounts, [&](const MockAccount& a) { return a.account.id == id; });
}

// Without an id all accounts are returned; an id that no account has gives an empty list.
std::vector<std::int64_t> MockState::sync_targets(std::optional<std::int64_t> account_id) const {
  std::vector<std::int64_t> out;
  for (const auto& a : accounts)
    if (!account_id || a.account.id == *account_id) out.push_back(a.account.id);
  return out;
}

model::SyncStatus MockState::sync_status() const {
  model::SyncStatus s;
  for (const auto& a : accounts) {
    model::AccountSyncStatus st;
    st.account_id = a.account.id;
    st.last_sync = kSampleNow;
    // Done and total are the same number, so the backfill shows as complete for each account.
    st.backfill_done = a.messages.size();
    st.backfill_total = a.messages.size();
    st.outbox_pending = static_cast<std::uint32_t>(a.outbox.size());
    st.state = model::AccountState::Pushing;
    s.accounts.push_back(st);
  }
  s.cache_bytes = 734003200;
  s.cache_budget = settings.cache_budget_bytes;
  return s;
}

model::AboutInfo MockState::app_about() {
  model::AboutInfo info;
  info.app_version = "0.1.2";
  info.git_commit = "mock";
  info.os = "linux";
  info.eas_protocol_version = "14.1";
  info.server = model::AboutServer{sample_work_account().server_url, "SOGo 5 (mock)"};
  return info;
}

// ---------------------------------------------------------------------------------------------
// Search

bool matches_query(const model::SearchQuery& q, std::string_view lowered_text, const MessageSummary& m) {
  // An unset filter lets every message through, and those that are set must all hold.
  if (q.folder_id && m.folder_id != *q.folder_id) return false;
  // Both date limits are inclusive: a message dated exactly at either one passes.
  if (q.date_from && m.date < *q.date_from) return false;
  if (q.date_to && m.date > *q.date_to) return false;
  if (q.has_attachments && m.has_attachments != *q.has_attachments) return false;
  std::string name = m.from.name ? unicode_lower(*m.from.name) : std::string();
  if (q.from) {
    std::string f = unicode_lower(*q.from);
    if (!contains(unicode_lower(m.from.email), f) && !contains(name, f)) return false;
  }
  // Comes after the other filters, so an empty text means that those alone decide.
  if (lowered_text.empty()) return true;
  // The text has to be lowered by the caller, since only the message side is lowered here. One hit
  // in the subject, preview, address or name is enough.
  return contains(unicode_lower(m.subject), lowered_text) || contains(unicode_lower(m.preview), lowered_text) ||
         contains(unicode_lower(m.from.email), lowered_text) || contains(name, lowered_text);
}

// Takes the filter words out of the typed text. "Report is:unread -has:attachment" gives unread
// true, has_attachments false and the text "report". If a filter is repeated, the last one counts.
TextFilters split_text_filters(std::string_view text) {
  TextFilters out;
  const std::string lowered = unicode_lower(text);
  std::string rest;
  bool any = false;
  std::size_t i = 0;
  while (i < lowered.size()) {
    const std::size_t start = lowered.find_first_not_of(" \t\r\n", i);
    if (start == std::string::npos) break;
    std::size_t end = lowered.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = lowered.size();
    std::string_view token(lowered.data() + start, end - start);
    i = end;
    // A leading minus turns a filter round, so "-is:read" sets unread to true. A lone "-" is too
    // short for that and stays in the text.
    const bool yes = !(token.size() > 1 && token.front() == '-');
    const std::string_view bare = yes ? token : token.substr(1);
    bool filter = true;
    if (bare == "is:unread") out.unread = yes;
    else if (bare == "is:read") out.unread = !yes;
    else if (bare == "is:flagged" || bare == "is:starred") out.flagged = yes;
    else if (bare.starts_with("has:attach")) out.has_attachments = yes;
    else filter = false;
    if (filter) {
      any = true;
      continue;
    }
    if (!rest.empty()) rest += ' ';
    // The whole token goes back, minus included: "-draft" is searched for as typed and does not
    // exclude anything.
    rest.append(token);
  }
  // Without filters the text stays as typed: its spacing is part of the substring.
  out.text = any ? rest : lowered;
  // Quotes only go away; the words between them are matched as part of the one substring like the
  // rest.
  std::erase(out.text, '"');
  return out;
}

bool matches_query(const model::SearchQuery& q, const TextFilters& f, const MessageSummary& m) {
  // The two fields are opposites, so equal values mean a mismatch: a read message fails when
  // unread is wanted.
  if (f.unread && m.read == *f.unread) return false;
  if (f.flagged && m.flagged != *f.flagged) return false;
  if (f.has_attachments && m.has_attachments != *f.has_attachments) return false;
  return matches_query(q, f.text, m);
}

std::vector<SearchGroup> MockState::search_groups(const model::SearchQuery& q) const {
  const TextFilters text = split_text_filters(q.text);
  std::vector<SearchGroup> groups;
  for (const auto& a : accounts) {
    if (q.account_id && a.account.id != *q.account_id) continue;
    SearchGroup g{a.account.id, {}};
    for (const auto& m : a.messages) {
      // The headers are tried first because the body test has to render the message and extract
      // its text.
      if (matches_query(q, text, m)) {
        g.hits.push_back(m);
        continue;
      }
      // Not in the headers: the body, for a message that passes everything but the text.
      if (text.text.empty() || !matches_query(q, TextFilters{"", text.unread, text.flagged, text.has_attachments}, m))
        continue;
      if (contains(body_search_text(a, m), text.text)) g.hits.push_back(m);
    }
    // Added even without hits, so plan_search can report an empty result for the account.
    groups.push_back(std::move(g));
  }
  return groups;
}

// Follows message_get: stored HTML comes first, otherwise the same template is rendered, so a
// search also finds the greeting or closing that the reader sees. The result is lowered to match
// the lowered query, and is empty for a message without extras.
std::string MockState::body_search_text(const MockAccount& a, const MessageSummary& m) const {
  if (auto o = html_overrides.find({a.account.id, m.id}); o != html_overrides.end())
    return unicode_lower(store::html_to_index_text(o->second));
  auto ex = a.extras.find(m.id);
  if (ex == a.extras.end()) return {};
  // Remote pictures and the logo are markup only: they add no text.
  const std::string html = render_html(ex->second.html_style, escape_html(m.preview),
                                       escape_html(m.from.name ? *m.from.name : m.from.email), false, "");
  return unicode_lower(store::html_to_index_text(html));
}

SearchPlan plan_search(const model::SearchQuery& q, std::vector<SearchGroup> groups) {
  constexpr std::size_t kBatch = 50;
  // Zero stands for the default of 200. Limit and offset apply to each account's hits separately,
  // not to the sum.
  std::size_t limit = q.limit == 0 ? 200 : q.limit;
  SearchPlan plan;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    auto& hits = groups[gi].hits;
    std::stable_sort(hits.begin(), hits.end(),
                     [](const MessageSummary& a, const MessageSummary& b) { return a.date > b.date; });
    // Counts all hits before paging, and each batch of the group carries it.
    auto total = static_cast<std::uint32_t>(hits.size());
    std::size_t start = std::min<std::size_t>(q.offset, hits.size());
    std::size_t count = std::min(limit, hits.size() - start);
    std::size_t pos = start;
    // Runs at least once, so an account without hits still sends one empty batch. With 120 hits,
    // offset 10 and no limit given, 110 remain and go out as 50, 50 and 10.
    do {
      model::SearchBatch b;
      b.request_id = q.request_id;
      b.source = model::SearchSource::Local;
      b.total = total;
      b.account_id = groups[gi].account_id;
      std::size_t n = std::min(kBatch, start + count - pos);
      // The hits are moved out, which the function may do because it took the groups by value; the
      // ranges do not overlap, so no hit is read after its move.
      b.items.assign(std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(pos)),
                     std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      pos += n;
      plan.local.push_back(std::move(b));
    } while (pos < start + count);
  }
  if (!q.server) {
    // The done mark goes on the last batch the caller will receive: the final local one here, or
    // the server batch when a server search was asked for.
    if (!plan.local.empty()) plan.local.back().done = true;
  } else {
    model::SearchBatch b;
    b.request_id = q.request_id;
    b.source = model::SearchSource::Server;
    b.account_id = q.account_id.value_or(1);
    b.done = true;
    plan.server = std::move(b);
  }
  return plan;
}

}  // namespace morvane::demo
