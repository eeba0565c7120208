/*
 * Builds the demo accounts and writes their data out as text. generate_account walks the folder
 * table, fills each folder with messages, then adds contacts and events and finally counts the
 * folders. All of these draw from one shared MockRng, so the order and number of draws decide the
 * data: one extra draw changes everything generated after it. Ids are offsets from a base given by
 * the caller, which lets parts refer to each other without a lookup. The rest turns events into
 * iCalendar text and a whole account into JSON with a fixed order.
 */
#include "morvane/demo/generator.hpp"

#include <array>
#include <cmath>

#include "morvane/demo/text.hpp"
#include "morvane/model/datetime.hpp"
#include "morvane/model/json.hpp"

namespace morvane::demo {
namespace {

using model::Addr;
using model::FolderKind;

// A row's position matters: generate_account derives folder ids from it, and `parent` names
// another row by that position.
struct FolderRow {
  int parent;  // row of the parent, -1 at the top
  std::string_view name;
  FolderKind kind;
  std::uint32_t base_count;
};

// Parents are row numbers, so "Vendors" (row 8) lies under row 7, "Storage migration", which lies
// under row 6, "Projects". Inserting a row higher up shifts these numbers and the folder ids. The
// counts apply at scale 1.
constexpr std::array<FolderRow, 15> kSampleFolders{{
    {-1, "Inbox", FolderKind::Inbox, 20000},
    {-1, "Drafts", FolderKind::Drafts, 12},
    {-1, "Sent Items", FolderKind::Sent, 1500},
    {-1, "Deleted Items", FolderKind::Trash, 300},
    {-1, "Junk E-mail", FolderKind::Junk, 80},
    {-1, "Outbox", FolderKind::Outbox, 0},
    {-1, "Projects", FolderKind::User, 400},
    {6, "Storage migration", FolderKind::User, 900},
    {7, "Vendors", FolderKind::User, 250},
    {8, "Quotes 2026", FolderKind::User, 600},
    {-1, "Customers", FolderKind::User, 800},
    {-1, "Newsletters", FolderKind::User, 1200},
    {-1, "Calendar", FolderKind::Calendar, 0},
    {-1, "Contacts", FolderKind::Contacts, 0},
    {-1, "Tasks", FolderKind::Tasks, 0},
}};

// `{n}` is replaced through fill_number. The number of rows is repeated as a literal where one is
// picked, so both must change together; the same holds for the body templates.
constexpr std::array<std::string_view, 20> kSubjectTemplates{
    "Quarterly network report",
    "Re: Rack 12 power budget",
    "Invoice #{n} for October",
    "Meeting notes: storage migration",
    "Fwd: Contract draft v{n}",
    "Your weekly digest 🎉",
    "Lunch on Friday? 🍕",
    "Outage window tonight 02:00–04:00",
    "Re: Re: BGP session flaps on BR02",
    "Welcome aboard!",
    "Action required: renew certificate",
    "Photos from the offsite 📸",
    "مرحبا — تحديث المشروع",
    "שלום, עדכון קצר",
    "会议纪要：第{n}季度计划",
    "お見積りのご依頼について",
    "견적 요청 드립니다",
    "Newsletter: What's new in October",
    "[ticket #{n}] Customer cannot log in",
    "Budget approval needed",
};

constexpr std::array<std::string_view, 9> kBodyTemplates{
    "Hi team, attached is the latest version with the changes we discussed on Tuesday. Let me "
    "know if anything looks off.",
    "Thanks for the quick turnaround! I've reviewed the numbers and they look good to me. One "
    "question about line 14…",
    "Reminder: the maintenance window starts at 02:00 and should finish by 04:00. Customers have "
    "been notified.",
    "Please find the invoice attached. Payment terms are net 30. Reach out with any questions.",
    "هذا نص تجريبي باللغة العربية لاختبار الاتجاه من اليمين إلى اليسار في المعاينة.",
    "这是一个用于测试中文显示和搜索的示例文本，包括标点符号。",
    "日本語のテキストのサンプルです。検索と表示をテストします。",
    "🎉🎉 Big news! We hit our goal this quarter 🚀 Thanks everyone 🙏",
    "Can you take a look at ticket {n}? The customer reports intermittent login failures since "
    "yesterday afternoon.",
};

struct AttachmentRow {
  std::string_view name;
  std::string_view mime;
  std::uint64_t size;
};

// The length must stay a power of two, because generate_message picks a row with `& 7`.
constexpr std::array<AttachmentRow, 8> kSampleAttachments{{
    {"report.pdf", "application/pdf", 482113},
    {"budget.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", 91520},
    {"contract.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     64002},
    {"photo.jpg", "image/jpeg", 2301449},
    {"logs.zip", "application/zip", 15728640},
    {"diagram.png", "image/png", 120331},
    {"invite.ics", "text/calendar", 1902},
    {"backup-full.tar.gz", "application/gzip", 2147483648ull},
}};

// Names and domains are picked by array size, so rows can be added freely, though that changes all
// data generated from the same draws.
constexpr std::array<std::string_view, 27> kFirstNames{
    "Anna", "Ben",  "Chloé", "David", "Elif",   "Farid",   "Greta", "Hiro",  "Ines",
    "Jonas", "Kofi", "Lucía", "Mateo", "Nora",   "Oskar",   "Priya", "Quentin", "Rosa",
    "Sven", "Tamar", "Umar", "Vera",  "Wen",    "Xavier",  "Yara",  "Zoltán", "Aiko",
};

constexpr std::array<std::string_view, 22> kFamilyNames{
    "Müller", "O'Brien", "Nakamura", "Schmidt", "García",  "Okafor",     "Novák",   "Lindqvist",
    "Dubois", "Rossi",   "Kowalski", "Haddad",  "Park",    "Jensen",     "Moreau",  "Silva",
    "Fischer", "Østergaard", "Nguyen", "Brennan", "Yilmaz", "Tanaka",
};

constexpr std::array<std::string_view, 7> kMailDomains{
    "orvix.example",   "fjordline.example", "northwind.example", "acme-networks.example",
    "mailbox.example", "kestrel.example",   "lumen.example",
};

constexpr std::array<std::string_view, 8> kEventTitles{
    "1:1", "Vendor call", "Site visit", "Dentist", "Lunch", "Design review", "出張", "Conference",
};
constexpr std::array<std::string_view, 5> kEventZones{
    "America/New_York", "Europe/Berlin", "Asia/Tokyo", "America/Los_Angeles", "UTC",
};
constexpr std::string_view kEventPlace = "Hoboken, NJ";

constexpr std::array<std::string_view, 5> kCompanies{
    "Orvix", "Fjordline Logistics", "Northwind Traders", "Kestrel Labs", "Acme Networks",
};
constexpr std::array<std::string_view, 5> kJobTitles{"Engineer", "Director", "Sales", "NOC", "CFO"};
constexpr std::string_view kPhonePrefix = "+1 415 555 ";
constexpr std::string_view kCity = "Burlingame";
constexpr std::string_view kRegion = "CA";
constexpr std::string_view kPostalCode = "94010";
constexpr std::string_view kCountry = "USA";

// Both lengths are in milliseconds, like the timestamps they are added to.
constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t kCalendarStart = 1782864000000;  // 2026-07-01 00:00:00 UTC

// Gives 0 to m - 1. `m` must not be zero, which is why some callers add 1 to it.
std::uint64_t pick(std::uint64_t r, std::uint64_t m) { return r % m; }

// Only fills up and never cuts: 42 at width 4 gives "0042", and 12345 stays whole.
std::string pad(std::uint64_t v, std::size_t width) {
  std::string s = std::to_string(v);
  if (s.size() < width) s.insert(0, width - s.size(), '0');
  return s;
}

std::vector<std::string_view> keywords_for(std::int64_t id) {
  // Depends on the id alone and draws nothing, so keywords can change without disturbing other
  // data. Ids 29 and 58 get the first keyword, 36 the second.
  std::int64_t r = id % 29;
  // The remainder of a negative id is negative in C++; adding 29 brings -1 to 28.
  if (r < 0) r += 29;
  switch (r) {
    case 0: return {"$ORV_P0"};
    case 7: return {"$ORV_P1"};
    case 13: return {"$ORV_Companion", "$ORVAutomated"};
    default: return {};
  }
}

model::MessageAttachment inline_logo() {
  // Id 100 stays clear of the ordinary attachments of a message, which are numbered from 1 to 3.
  return {100, "logo.png", "image/png", 4210, true, std::string("logo@orvix")};
}

// First character (one whole UTF-8 sequence) of every non-empty space-separated piece.
std::string initials_of(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  // The bound includes the end of the text, where the last piece is empty after a trailing space
  // and is skipped. "Chloé Müller" gives "CM".
  while (pos <= name.size()) {
    std::size_t sp = name.find(' ', pos);
    std::string_view piece = name.substr(pos, sp == std::string_view::npos ? name.npos : sp - pos);
    if (!piece.empty()) {
      std::size_t len = 1;
      while (len < piece.size() && (static_cast<unsigned char>(piece[len]) & 0xC0) == 0x80) ++len;
      out.append(piece.substr(0, len));
    }
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

// The attributes use single quotes, so the markup adds no double quotes to the URL. The initials
// are inserted as they are and must not contain markup.
std::string avatar_url(std::uint64_t hue, std::string_view initials) {
  std::string s = "data:image/svg+xml;utf8,<svg xmlns='";
  s += "http://www.w3.org/2000/svg";
  s += "' viewBox='0 0 64 64'><rect width='64' height='64' fill='hsl(";
  s += std::to_string(hue);
  s += ",55%,45%25)'/><text x='32' y='41' font-size='26' text-anchor='middle' fill='white' "
       "font-family='sans-serif'>";
  s += initials;
  s += "</text></svg>";
  return s;
}

// Makes message `i` of the `n` in one folder. `n` must not be zero, as it is a divisor below; the
// caller's loop sees to that. The draws run in a fixed order, and some happen only in certain
// branches.
void generate_message(MockRng& rng, MockAccount& acc, const Addr& own, std::int64_t folder_id,
                      bool sent_folder, std::uint32_t n, std::uint32_t i, std::int64_t id) {
  model::MessageSummary m;
  MockMessageExtras x;
  m.id = id;
  m.account_id = acc.account.id;
  m.folder_id = folder_id;
  // In the Sent folder the owner is the sender, and the three draws of random_sender are not made.
  m.from = sent_folder ? own : random_sender(rng);
  std::string_view subject_t = kSubjectTemplates[pick(rng.next(), 20)];
  std::int64_t k = static_cast<std::int64_t>(pick(rng.next(), 9000) + 1000);
  m.subject = fill_number(subject_t, k);
  m.preview = fill_number(kBodyTemplates[pick(rng.next(), 9)], std::int64_t{i} + 10000);
  std::int64_t jitter = static_cast<std::int64_t>(pick(rng.next(), 3600000));
  // floor(i x D / n) without forming i x D, which outgrows 64 bits at a huge scale (i < n < 2^32,
  // so i x (D mod n) fits).
  constexpr std::uint64_t kSpan = 86400000000ull;
  // Spreads a folder over 1000 days whatever its size, with index 0 the newest. For n = 20000 the
  // step is 4320000 ms, so message 5000 lies 250 days back, plus up to an hour of jitter.
  auto spread = static_cast<std::int64_t>(std::uint64_t{i} * (kSpan / n) + std::uint64_t{i} * (kSpan % n) / n);
  m.date = kSampleNow - spread - jitter;
  // The first 31 messages of each folder are unread, and no number is drawn for them. Of the rest,
  // about 3 in 100 are.
  m.read = i < 31 ? false : pick(rng.next(), 100) >= 3;
  std::uint64_t size = 0;
  if (pick(rng.next(), 100) < 18) {
    std::uint64_t c = pick(rng.next(), 3) + 1;
    for (std::uint64_t a = 0; a < c; ++a) {
      const AttachmentRow& row = kSampleAttachments[rng.next() & 7];
      x.attachments.push_back({static_cast<std::int64_t>(a + 1), std::string(row.name),
                               std::string(row.mime), row.size, false, std::nullopt});
      size += row.size;
    }
  }
  // Read before the logo is added, so a message whose only attachment is the inline logo does not
  // show as having attachments.
  m.has_attachments = !x.attachments.empty();
  x.html_style = static_cast<std::uint8_t>(pick(rng.next(), 7));
  if (x.html_style == 5) {
    x.attachments.push_back(inline_logo());
    size += x.attachments.back().size;
  }
  std::uint64_t cc = pick(rng.next(), 3);
  for (std::uint64_t c = 0; c < cc; ++c) x.cc.push_back(random_sender(rng));
  m.flagged = pick(rng.next(), 100) < 4;
  if (pick(rng.next(), 100) < 5) {
    m.importance = model::Importance::High;
  } else {
    // This second draw is made only when the first did not already give high importance.
    m.importance = pick(rng.next(), 100) < 3 ? model::Importance::Low : model::Importance::Normal;
  }
  m.size = size + pick(rng.next(), 80000) + 2000;
  // The added 1 keeps the divisor above zero in small folders: n = 2 gives one conversation, n =
  // 20000 gives 6667.
  m.conversation_id = "conv-" + std::to_string(pick(rng.next(), n / 3 + 1));
  m.to_preview = acc.account.display_name;
  for (std::string_view kw : keywords_for(id)) m.keywords.emplace_back(kw);
  m.key = std::to_string(id);
  x.to.push_back(own);
  // The extras are stored under the message id, which is how stored_attachment and
  // recipients_suggest find them.
  acc.extras.emplace(id, std::move(x));
  acc.messages.push_back(std::move(m));
}

}  // namespace

model::Account sample_work_account() {
  model::Account a;
  a.id = 1;
  a.email = std::string(kWorkAddress);
  a.display_name = std::string(kOwnerFullName);
  a.server_url = "https://" + std::string(kWorkHost) + "/Microsoft-Server-ActiveSync";
  a.protocol_version = "14.1";
  a.signature_html = "<p>--<br>" + std::string(kOwnerFullName) + "<br>Orvix</p>";
  a.sort_order = 0;
  return a;
}

model::Account sample_personal_account() {
  model::Account a;
  a.id = 2;
  a.email = std::string(kPersonalAddress);
  a.display_name = std::string(kOwnerFirstName) + " (personal)";
  a.server_url = "https://" + std::string(kPersonalHost) + "/Microsoft-Server-ActiveSync";
  a.protocol_version = "16.1";
  a.sort_order = 1;
  return a;
}

Addr own_address(const model::Account& account) {
  return Addr::make(account.display_name, account.email);
}

// The work identity. sample_events uses it as the user in whichever account it fills.
Addr demo_user() { return Addr::make(kOwnerFullName, kWorkAddress); }

std::uint32_t scaled_count(std::uint32_t base_count, double scale) {
  // Rounds to the nearest whole number, so small folders can vanish: 12 at scale 0.04 is 0.48 and
  // gives 0, while 12 at 0.125 is 1.5 and gives 2.
  double v = std::round(static_cast<double>(base_count) * scale);
  if (!(v > 0)) return 0;  // also NaN
  // Converting a double beyond the integer's range is undefined, so large and infinite values are
  // capped first.
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Uses exactly three draws. The name keeps its accents, but the address is reduced to ASCII.
Addr random_sender(MockRng& rng) {
  std::string_view first = kFirstNames[pick(rng.next(), kFirstNames.size())];
  std::string_view family = kFamilyNames[pick(rng.next(), kFamilyNames.size())];
  std::string_view domain = kMailDomains[pick(rng.next(), kMailDomains.size())];
  std::string lowered = unicode_lower(std::string(first) + "." + std::string(family));
  std::string local;
  // Works byte by byte, and the bytes of accented letters fail all ranges and drop out: "Chloé
  // Müller" becomes "chlo.mller", and "O'Brien" ends as "obrien".
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.')
      local += c;
  }
  Addr a;
  a.name = std::string(first) + " " + std::string(family);
  a.email = local + "@" + std::string(domain);
  return a;
}

// Must run after messages are added or their folder or read state changes, since folders hold
// stored counts. It counts afresh from the message list, so earlier counts do not matter, and it
// raises the version even if nothing differs.
void recount_folders(MockAccount& account) {
  ++account.messages_version;
  struct Counts {
    std::uint32_t total = 0;
    std::uint32_t unread = 0;
  };
  std::unordered_map<std::int64_t, Counts> counts;
  for (const auto& m : account.messages) {
    Counts& c = counts[m.folder_id];
    ++c.total;
    if (!m.read) ++c.unread;
  }
  for (auto& f : account.folders) {
    // A folder without messages has no entry and must be set to zero, or it would keep its old
    // counts.
    auto it = counts.find(f.id);
    f.total = it == counts.end() ? 0 : it->second.total;
    f.unread = it == counts.end() ? 0 : it->second.unread;
  }
}

std::uint64_t contact_count(double scale) {
  // Contacts grow only up to scale 1, which gives 600. Scale 0.5 gives 300, and 0.01 gives 6,
  // which is raised to 20.
  double v = std::min(scale, 1.0) * 600.0;
  if (!(v >= 20.0)) v = 20.0;  // also NaN, which must not reach the integer conversion
  return static_cast<std::uint64_t>(v);
}

// Gives contact `i` the id `id_base` + i. The optional fields draw further numbers only when
// present, so one contact's choices influence those after it.
std::vector<model::Contact> sample_contacts(MockRng& rng, std::uint64_t count, std::int64_t id_base,
                                            std::int64_t account_id, std::int64_t folder_id) {
  std::vector<model::Contact> out;
  out.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    model::Contact c;
    c.id = wrap_add(id_base, static_cast<std::int64_t>(i));
    c.account_id = account_id;
    c.folder_id = folder_id;
    Addr sender = random_sender(rng);
    c.display_name = sender.name.value_or("");
    c.emails.push_back(sender.email);
    // Splits the name at its first space; a name without one leaves both parts empty.
    std::size_t sp = c.display_name.find(' ');
    c.first_name = sp == std::string::npos ? std::string() : c.display_name.substr(0, sp);
    c.last_name = sp == std::string::npos ? std::string() : c.display_name.substr(sp + 1);
    std::string initials = initials_of(c.display_name);
    // Drawn even if the contact ends up without a photo, so this draw does not depend on that
    // choice.
    std::uint64_t hue = pick(rng.next(), 360);
    c.company = std::string(kCompanies[pick(rng.next(), 5)]);
    c.job_title = std::string(kJobTitles[pick(rng.next(), 5)]);
    c.phones.push_back({"mobile", std::string(kPhonePrefix) + pad(pick(rng.next(), 10000), 4)});
    if (pick(rng.next(), 100) < 40) {
      model::PostalAddress a;
      a.kind = "work";
      a.street = std::to_string(100 + pick(rng.next(), 900)) + " Main St";
      a.city = std::string(kCity);
      a.region = std::string(kRegion);
      a.postal_code = std::string(kPostalCode);
      a.country = std::string(kCountry);
      c.addresses.push_back(std::move(a));
    }
    if (pick(rng.next(), 100) < 30) {
      std::uint64_t year = 60 + pick(rng.next(), 40);
      std::uint64_t month = 1 + pick(rng.next(), 12);
      // Stops at 28, so the day exists in every month.
      std::uint64_t day = 1 + pick(rng.next(), 28);
      c.birthday = "19" + pad(year, 2) + "-" + pad(month, 2) + "-" + pad(day, 2);
    }
    if (pick(rng.next(), 100) < 60) c.photo_url = avatar_url(hue, initials);
    c.rev = 0;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<model::Event> sample_events(MockRng& rng, std::int64_t account_id, std::int64_t folder_id,
                                        std::int64_t id_base) {
  using namespace model;
  std::vector<Event> out;
  // Two fixed series plus the 400 single events of the loop.
  out.reserve(402);
  const Addr user = demo_user();

  Event standup;
  // The fixed events take offsets 1 and 2, and the generated ones 100 to 499, so their ids cannot
  // meet.
  standup.id = wrap_add(id_base, 1);
  standup.account_id = account_id;
  standup.folder_id = folder_id;
  standup.uid = "standup@orvix";
  standup.subject = "NOC stand-up";
  standup.location = "Teams";
  standup.start = 1788096600000;
  standup.end = standup.start + 15 * 60000;
  standup.timezone = "America/New_York";
  standup.organizer = user;
  standup.recurrence = Recurrence{Freq::Weekly, 1, std::nullopt, std::nullopt,
                                  {Weekday::Mon, Weekday::Tue, Weekday::Wed, Weekday::Thu, Weekday::Fri},
                                  std::nullopt, std::nullopt, std::nullopt};
  standup.reminder_minutes = 5;
  standup.busy_status = BusyStatus::Busy;
  standup.is_meeting = true;
  standup.rev = 1;
  out.push_back(std::move(standup));

  Event board;
  board.id = wrap_add(id_base, 2);
  board.account_id = account_id;
  board.folder_id = folder_id;
  board.uid = "board@orvix";
  board.subject = "Board meeting";
  board.location = "HQ, room 3";
  board.start = 1785510000000;
  board.end = board.start + 2 * kHour;
  board.timezone = "America/New_York";
  // Someone else organizes this one and the user has accepted, whereas the stand-up is the user's
  // own.
  board.organizer = Addr::make("Marguerite Osei", "m.osei@fjordline.example");
  board.attendees.push_back({user, AttendeeStatus::Accepted, AttendeeKind::Required});
  board.recurrence = Recurrence{Freq::MonthlyNth, 1,  24u,         std::nullopt, {Weekday::Tue},
                                std::nullopt,     2u, std::nullopt};
  board.reminder_minutes = 15;
  board.busy_status = BusyStatus::Busy;
  board.body_text = "Agenda attached.";
  board.is_meeting = true;
  board.response = MeetingResponse::Accept;
  board.rev = 1;
  out.push_back(std::move(board));

  for (std::int64_t i = 0; i < 400; ++i) {
    Event e;
    e.id = wrap_add(id_base, 100 + i);
    e.account_id = account_id;
    e.folder_id = folder_id;
    e.uid = "ev" + std::to_string(i) + "@orvix";
    auto day = static_cast<std::int64_t>(pick(rng.next(), 240));
    auto hour = static_cast<std::int64_t>(pick(rng.next(), 10));
    e.all_day = pick(rng.next(), 100) < 8;
    e.is_meeting = pick(rng.next(), 100) < 20;
    e.subject = std::string(kEventTitles[pick(rng.next(), 8)]);
    if (pick(rng.next(), 100) <= 49) e.location = std::string(kEventPlace);
    std::int64_t length = 0;
    // Timed events last 30, 60 or 90 minutes. All-day events skip this draw.
    if (!e.all_day) length = 30 * 60000 * static_cast<std::int64_t>(1 + pick(rng.next(), 3));
    e.timezone = std::string(kEventZones[pick(rng.next(), 5)]);
    // Days are counted from the fixed calendar start in UTC. The time zone picked above is only
    // recorded and does not shift the start.
    std::int64_t day_start = kCalendarStart + day * kDay;
    if (e.all_day) {
      e.start = day_start;
      e.end = day_start + kDay;
    } else {
      // Starts fall between 08:00 and 17:00 UTC; day 3 with hour 2 is 4 July at 10:00.
      e.start = day_start + (8 + hour) * kHour;
      e.end = e.start + length;
    }
    if (e.is_meeting) {
      // An invitation comes from a random sender and awaits the user's answer; it costs three more
      // draws than an appointment.
      e.organizer = random_sender(rng);
      e.attendees.push_back({user, AttendeeStatus::NotResponded, AttendeeKind::Required});
    } else {
      e.organizer = user;
    }
    e.reminder_minutes = 15;
    e.busy_status = BusyStatus::Busy;
    e.rev = 1;
    out.push_back(std::move(e));
  }
  return out;
}

// Offsets from `id_base` separate the kinds: folders from 1, messages from 1000, events above
// 400000 and contacts from 500000. At scale 1 there are 26042 messages, so the last one has offset
// 27041.
MockAccount generate_account(MockRng& rng, model::Account account, double scale, std::int64_t id_base) {
  MockAccount acc;
  acc.account = std::move(account);
  const Addr own = own_address(acc.account);
  std::int64_t next_message = wrap_add(id_base, 1000);
  for (std::size_t row = 0; row < kSampleFolders.size(); ++row) {
    const FolderRow& fr = kSampleFolders[row];
    std::uint32_t n = scaled_count(fr.base_count, scale);
    model::Folder f;
    f.id = wrap_add(id_base, 1 + static_cast<std::int64_t>(row));
    f.account_id = acc.account.id;
    // Same formula as the folder's own id, so the parent needs no lookup: row 7 has parent 6 and
    // points to offset 7, the id of "Projects".
    if (fr.parent >= 0) f.parent_id = wrap_add(id_base, 1 + fr.parent);
    f.name = std::string(fr.name);
    f.kind = fr.kind;
    for (std::uint32_t i = 0; i < n; ++i) {
      // Message ids run on across folders rather than starting again in each.
      generate_message(rng, acc, own, f.id, fr.kind == FolderKind::Sent, n, i, next_message);
      next_message = wrap_add(next_message, 1);
    }
    acc.folders.push_back(std::move(f));
  }
  std::int64_t calendar = 0, contacts = 0;
  for (const auto& f : acc.folders) {
    // The first folder of each kind is used; 0 remains if there is none.
    if (f.kind == FolderKind::Calendar && calendar == 0) calendar = f.id;
    if (f.kind == FolderKind::Contacts && contacts == 0) contacts = f.id;
  }
  // Contacts draw before events, so a scale that changes the number of contacts also changes the
  // events.
  acc.contacts = sample_contacts(rng, contact_count(scale), wrap_add(id_base, 500000), acc.account.id,
                                 contacts);
  acc.events = sample_events(rng, acc.account.id, calendar, wrap_add(id_base, 400000));
  // Comes last because the folders were stored before their totals were known.
  recount_folders(acc);
  return acc;
}

// Escapes a value for both iCalendar and vCard, where backslash, semicolon and comma have a
// meaning. A line break becomes the two characters \n, and since CR is dropped, CRLF gives just
// one of them.
std::string ics_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default:
        // Other control characters (CR included) could end or break the line: dropped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;
        out += c;
    }
  }
  return out;
}

namespace {

// Appends one content line, folded at 75 octets without splitting a UTF-8 sequence.
void ics_line(std::string& out, std::string_view line) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = 1;
    const auto b = static_cast<unsigned char>(line[i]);
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    // A sequence cut off by the end of the text is shortened to what is there, so nothing is read
    // past it.
    n = std::min(n, line.size() - i);
    if (count + n > 75) {
      out += "\r\n ";
      // The space that opens a continuation line counts towards its 75 octets. A line of 200 ASCII
      // characters is split into 75, 74 and 51.
      count = 1;
    }
    out.append(line.substr(i, n));
    count += n;
    i += n;
  }
  out += "\r\n";
}

// Writes only the parts that fit the frequency and leaves out the others even if they are set. A
// monthly rule for Tuesday in week 2 gives "RRULE:FREQ=MONTHLY;BYDAY=2TU".
std::string rrule_text(const model::Recurrence& r) {
  static constexpr std::string_view kDays[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  using model::Freq;
  std::string s = "RRULE:FREQ=";
  switch (r.freq) {
    case Freq::Daily: s += "DAILY"; break;
    case Freq::Weekly: s += "WEEKLY"; break;
    case Freq::Monthly:
    case Freq::MonthlyNth: s += "MONTHLY"; break;
    case Freq::Yearly:
    case Freq::YearlyNth: s += "YEARLY"; break;
  }
  // An interval of 1 is the default in iCalendar and is left out.
  if (r.interval > 1) s += ";INTERVAL=" + std::to_string(r.interval);
  const bool nth = r.freq == Freq::MonthlyNth || r.freq == Freq::YearlyNth;
  if ((r.freq == Freq::Yearly || r.freq == Freq::YearlyNth) && r.month) s += ";BYMONTH=" + std::to_string(*r.month);
  if (!r.by_day.empty() && (r.freq == Freq::Weekly || nth)) {
    s += ";BYDAY=";
    // The n-th weekday of the month; week 5 is the last one.
    const std::string ordinal =
        nth && r.week_of_month ? (*r.week_of_month >= 5 ? std::string("-1") : std::to_string(*r.week_of_month)) : std::string();
    for (std::size_t i = 0; i < r.by_day.size(); ++i) {
      if (i) s += ',';
      s += ordinal;
      // The table starts at Sunday, so the weekday values must count from Sunday as 0.
      s += kDays[static_cast<std::size_t>(r.by_day[i]) % 7];
    }
  }
  if ((r.freq == Freq::Monthly || r.freq == Freq::Yearly) && r.month_day) s += ";BYMONTHDAY=" + std::to_string(*r.month_day);
  // iCalendar does not allow COUNT and UNTIL together, so the count wins when both are set.
  if (r.count) s += ";COUNT=" + std::to_string(*r.count);
  else if (r.until) s += ";UNTIL=" + model::format_ical_utc(*r.until);
  return s;
}

}  // namespace

// Wraps a single event in a calendar of its own. Subject and uid can be of any length, so they go
// through ics_line for folding.
std::string event_ics(const model::Event& event) {
  std::string s;
  s += "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:" + std::string(kProductId) + "\r\nBEGIN:VEVENT\r\n";
  ics_line(s, "UID:" + ics_text(event.uid));
  // The demo's data has no revision time of its own: its fixed clock stands in.
  s += "DTSTAMP:" + model::format_ical_utc(kSampleNow) + "\r\n";
  // A property without a value is no summary to readers: an untitled event has none.
  if (!event.subject.empty()) ics_line(s, "SUMMARY:" + ics_text(event.subject));
  if (event.all_day) {
    s += "DTSTART;VALUE=DATE:" + model::format_ical_utc(event.start).substr(0, 8) + "\r\n";
    // The end date is exclusive, so an all-day event must reach at least the next day. One that
    // starts and ends on 1 July gets 2 July here.
    s += "DTEND;VALUE=DATE:" + model::format_ical_utc(std::max(event.end, event.start + 86'400'000)).substr(0, 8) + "\r\n";
  } else {
    s += "DTSTART:" + model::format_ical_utc(event.start) + "\r\n";
    // Times are written in UTC, so no time zone definition is needed.
    s += "DTEND:" + model::format_ical_utc(event.end) + "\r\n";
  }
  if (event.recurrence) s += rrule_text(*event.recurrence) + "\r\n";
  s += "END:VEVENT\r\nEND:VCALENDAR\r\n";
  return s;
}

// Writes the account in a fixed key order, so equal data gives equal text. Drafts and the outbox
// are not part of it.
std::string canonical_json(const MockAccount& account) {
  namespace json = model::json;
  json::Writer w;
  w.begin_object();
  w.key("account");
  json::write(w, account.account);
  w.key("folders");
  json::write(w, account.folders);
  w.key("messages");
  json::write(w, account.messages);
  w.key("extras");
  w.begin_array();
  // Walks the messages rather than the extras map, so the order follows the message list and not
  // the map. Extras without a message are not written.
  for (const auto& m : account.messages) {
    auto it = account.extras.find(m.id);
    if (it == account.extras.end()) continue;
    w.begin_object();
    w.key("id");
    w.integer(m.id);
    w.key("to");
    json::write(w, it->second.to);
    w.key("cc");
    json::write(w, it->second.cc);
    w.key("attachments");
    json::write(w, it->second.attachments);
    w.key("html_style");
    w.integer(it->second.html_style);
    w.end_object();
  }
  w.end_array();
  w.key("events");
  json::write(w, account.events);
  w.key("contacts");
  json::write(w, account.contacts);
  w.end_object();
  return w.take();
}

}  // namespace morvane::demo
