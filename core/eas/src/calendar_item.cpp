/*
 * Converts calendar items between the EasCalendarItem struct and element trees, and turns an
 * edited item into Sync commands. On the way out, calendar_commands calls event_to_eas, and the
 * CalendarForm taken from the protocol version decides whether changed occurrences are nested in
 * the item (V14) or become commands of their own (V16). On the way in, calendar_item_from_eas
 * fills the struct, while calendar_item_unread collects children that the struct does not carry.
 * That collection is handed back to event_to_eas on a later change, so unknown data survives an
 * edit; held() decides what belongs in it.
 */
#include "morvane/eas/calendar_item.hpp"

#include <string>

#include "morvane/eas/client.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/model/datetime.hpp"
#include "text.hpp"

namespace morvane::eas {

namespace {

using calendar::EasAttendee;
using calendar::EasCalendarItem;
using calendar::EasException;
using calendar::EasRecurrence;

// Fixes code page 4, so the bare token numbers below are all Calendar tags; AirSyncBase elements
// use the named tags instead.
constexpr Tag c(std::uint8_t token) { return Tag{4, token}; }

// An absent value leaves the element out, but a present empty string is still written as an empty
// element.
void text(Element& e, std::uint8_t token, const std::optional<std::string>& v) {
  if (v) e.push(Element::leaf(c(token), *v));
}
template <class N>
void number(Element& e, std::uint8_t token, const std::optional<N>& v) {
  // The widening lets one to_string call serve each integer type. N should be unsigned, since a
  // negative value would wrap to a huge number.
  if (v) e.push(Element::leaf(c(token), std::to_string(static_cast<std::uint64_t>(*v))));
}
// Keeps three states apart: absent writes nothing, while false is sent as an explicit "0".
void flag(Element& e, std::uint8_t token, const std::optional<bool>& v) {
  if (v) e.push(Element::leaf(c(token), *v ? "1" : "0"));
}
void body(Element& e, const std::optional<std::string>& v) {
  // Unlike text(), an empty string is treated like an absent one, so no Body element with empty
  // Data is produced.
  if (v && !v->empty()) {
    e.push(Element(tags::airsyncbase::Body)
               .with_text(tags::airsyncbase::Type, "1")
               .with_text(tags::airsyncbase::Data, *v));
  }
}
void categories(Element& e, const std::vector<std::string>& list) {
  // An empty list writes no container at all, so rcategories reads it back as the same empty list.
  if (list.empty()) return;
  Element cats(c(0x0E));
  for (const auto& s : list) cats.push(Element::leaf(c(0x0F), s));
  e.push(std::move(cats));
}
void location(Element& e, const std::optional<std::string>& v, CalendarForm form) {
  if (!v) return;
  // The two forms place the same text on different code pages; rlocation accepts both.
  if (form == CalendarForm::V16) {
    e.push(Element(tags::airsyncbase::Location).with_text(tags::airsyncbase::DisplayName, *v));
  } else {
    e.push(Element::leaf(c(0x17), *v));
  }
}
// Builds the container even for an empty list, so callers decide whether an empty element should
// be sent. The attendee_status that rattendees reads is not written.
Element attendees(const std::vector<EasAttendee>& list) {
  Element all(c(0x07));
  for (const EasAttendee& a : list) {
    Element one(c(0x08));
    one.push(Element::leaf(c(0x09), a.email));
    // The name child is sent for each attendee, with the address standing in for a missing name.
    // Reading such an element back therefore gives a name equal to the address.
    one.push(Element::leaf(c(0x0A), a.name ? *a.name : a.email));
    number(one, 0x2A, a.attendee_type);
    all.push(std::move(one));
  }
  return all;
}

// Reading.
std::optional<std::string> rtext(const Element& e, std::uint8_t token) {
  const Element* x = e.child(c(token));
  return x ? std::optional<std::string>(x->text()) : std::nullopt;
}
// Gives nullopt both for a missing child and for text that does not parse as an N, so callers
// cannot tell the two apart.
template <class N>
std::optional<N> rnum(const Element& e, std::uint8_t token) {
  const Element* x = e.child(c(token));
  return x ? detail::parse_plus_decimal<N>(detail::trim_unicode_space(x->text())) : std::nullopt;
}
std::optional<bool> rflag(const Element& e, std::uint8_t token) {
  const Element* x = e.child(c(token));
  if (!x) return std::nullopt;
  // After trimming, anything but "1" reads as false, including "true" and an empty element. Only a
  // missing child gives nullopt.
  return detail::trim_unicode_space(x->text()) == "1";
}
std::optional<std::string> rbody(const Element& e) {
  // The AirSyncBase Body wins when it has a Data child, even an empty one. Without Body or Data,
  // the Calendar page's own token 0x0B is tried.
  if (const Element* b = e.child(tags::airsyncbase::Body)) {
    if (const Element* d = b->child(tags::airsyncbase::Data)) return d->text();
  }
  return rtext(e, 0x0B);
}
// 16.x servers send an AirSyncBase Location with a DisplayName in place of the Calendar one.
std::optional<std::string> rlocation(const Element& e) {
  if (auto v = rtext(e, 0x17)) return v;
  if (const Element* l = e.child(tags::airsyncbase::Location)) {
    return l->child_text(tags::airsyncbase::DisplayName);
  }
  return std::nullopt;
}
std::vector<std::string> rcategories(const Element& e) {
  std::vector<std::string> out;
  if (const Element* cats = e.child(c(0x0E))) {
    for (const Element* x : cats->children_with(c(0x0F))) out.push_back(x->text());
  }
  return out;
}
// Keeps a missing container (nullopt) apart from an empty one (empty vector). For an exception
// that difference is stored; calendar_item_from_eas flattens it for the item itself.
std::optional<std::vector<EasAttendee>> rattendees(const Element& e) {
  const Element* all = e.child(c(0x07));
  if (!all) return std::nullopt;
  std::vector<EasAttendee> out;
  for (const Element* a : all->children_with(c(0x08))) {
    EasAttendee att;
    att.email = rtext(*a, 0x09).value_or("");
    // An empty name is stored as no name, so attendees() will later send the address in its place.
    if (auto n = rtext(*a, 0x0A); n && !n->empty()) att.name = std::move(*n);
    att.attendee_status = rnum<std::uint8_t>(*a, 0x29);
    att.attendee_type = rnum<std::uint8_t>(*a, 0x2A);
    out.push_back(std::move(att));
  }
  return out;
}

// The fields an Exception element and a 16.x occurrence Change share, after the identifying
// ones.
void exception_fields(Element& ex, const EasException& x, CalendarForm form) {
  text(ex, 0x26, x.subject);
  text(ex, 0x27, x.start_time);
  text(ex, 0x12, x.end_time);
  body(ex, x.body);
  location(ex, x.location, form);
  categories(ex, x.categories);
  number(ex, 0x25, x.sensitivity);
  number(ex, 0x0D, x.busy_status);
  flag(ex, 0x06, x.all_day_event);
  number(ex, 0x24, x.reminder);
  number(ex, 0x18, x.meeting_status);
  // A present but empty list still sends an empty container, so an occurrence can state that it
  // has no attendees. event_to_eas omits the container when the series has none.
  if (x.attendees) ex.push(attendees(*x.attendees));
}

// The children of an item that a series holds once read (calendar_item_from_eas, then the
// series), or that the server sends about its own copy (body truncation, compressed RTF, the
// reply time, the online-meeting links, the client's own id, every AirSyncBase element):
// neither is kept to be sent back.
bool held(const Element& child) {
  const Tag t = child.tag();
  // Every element of this page counts as held, whatever its token, so a server's Body or Location
  // is never returned alongside the one written from the item.
  if (t.page == tags::airsyncbase::Body.page) return true;
  if (t.page != c(0).page) return false;
  // A Calendar token missing from this list is kept by calendar_item_unread and sent again, unless
  // event_to_eas has already written the same tag. Adding a field to the struct therefore means
  // looking at this list too.
  switch (t.token) {
    case 0x05: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x10: case 0x11:
    case 0x12: case 0x14: case 0x17: case 0x18: case 0x19: case 0x1A: case 0x1B: case 0x24: case 0x25:
    case 0x26: case 0x27: case 0x28: case 0x34: case 0x35: case 0x36: case 0x3A: case 0x3B: case 0x3C:
      return true;
    default: return false;
  }
}

}  // namespace

// Reads the major number in front of the first dot: "16.1" gives V16 and "14.1" gives V14. Empty
// or malformed text such as "16a" falls back to V14.
CalendarForm calendar_form(std::string_view version) {
  unsigned major = 0;
  std::size_t i = 0;
  // Stopping after four digits keeps major from overflowing. A fifth digit then fails the `ends`
  // test, so "16000" counts as malformed and gives V14.
  for (; i < version.size() && i < 4 && version[i] >= '0' && version[i] <= '9'; ++i) {
    major = major * 10 + static_cast<unsigned>(version[i] - '0');
  }
  const bool ends = i == version.size() || version[i] == '.';
  return i > 0 && ends && major >= 16 ? CalendarForm::V16 : CalendarForm::V14;
}

std::string instance_id(std::string_view exception_start_time) {
  // Parsing and formatting again brings differently written times into one form for the
  // InstanceId. Text that does not parse is passed on unchanged, not reported.
  if (auto ms = model::parse_datetime_digits(exception_start_time)) {
    return model::format_eas_datetime(*ms);
  }
  return std::string(exception_start_time);
}

// Builds the data of a 16.x change to one occurrence. InstanceId comes first and tells which
// occurrence is meant; the deleted flag is not looked at, since exception_commands has already
// branched on it.
Element exception_to_eas(const EasException& x) {
  Element e(tags::airsync::ApplicationData);
  e.push(Element::leaf(tags::airsyncbase::InstanceId, instance_id(x.exception_start_time)));
  exception_fields(e, x, CalendarForm::V16);
  return e;
}

std::vector<SyncCommand> exception_commands(const std::vector<EasException>& exceptions,
                                            const std::string& server_id) {
  std::vector<SyncCommand> out;
  out.reserve(exceptions.size());
  for (const EasException& x : exceptions) {
    // A deletion carries the occurrence's id beside the series' server id; without it the command
    // would name the whole series. A change needs no such argument because exception_to_eas puts
    // the id inside the data.
    if (x.deleted) {
      out.push_back({SyncCommand::Delete{server_id, instance_id(x.exception_start_time)}});
    } else {
      out.push_back({SyncCommand::Change{server_id, exception_to_eas(x)}});
    }
  }
  return out;
}

// With a server id the item is changed in place, and client_id goes unused. Without one it is
// added under client_id, and `unread` is ignored because a new item has no earlier server copy.
CalendarCommands calendar_commands(const EasCalendarItem& item, CalendarForm form,
                                   const std::optional<std::string>& server_id,
                                   std::string client_id, const Element* unread) {
  CalendarCommands out;
  if (server_id) {
    out.commands.push_back({SyncCommand::Change{*server_id, event_to_eas(item, form, unread)}});
    // The series' own Change stays in front of its occurrences' commands. In the V14 form
    // event_to_eas has already nested the exceptions, so sending them here as well would repeat
    // them.
    if (form == CalendarForm::V16) {
      for (SyncCommand& cmd : exception_commands(item.exceptions, *server_id)) {
        out.commands.push_back(std::move(cmd));
      }
    }
  } else {
    out.commands.push_back({SyncCommand::Add{std::move(client_id), event_to_eas(item, form)}});
    // Occurrence commands need the series' server id, which does not exist before the Add is
    // answered. The exceptions are handed back so that the caller can pass them to
    // exception_commands with the new id.
    if (form == CalendarForm::V16) out.after_add = item.exceptions;
  }
  return out;
}

CalendarCommands calendar_commands(const EasClient& client, const EasCalendarItem& item,
                                   const std::optional<std::string>& server_id,
                                   std::string client_id, const Element* unread) {
  // The form is fixed from the client's version at this moment; a later set_protocol_version does
  // not reshape commands already built.
  return calendar_commands(item, calendar_form(client.protocol_version()), server_id,
                           std::move(client_id), unread);
}

Element event_to_eas(const EasCalendarItem& item) { return event_to_eas(item, CalendarForm::V14); }

Element event_to_eas(const EasCalendarItem& item, CalendarForm form, const Element* unread) {
  Element e(tags::airsync::ApplicationData);
  text(e, 0x05, item.time_zone);
  // Sent in both states, unlike the optional flags, because all_day_event is a plain bool in the
  // item.
  e.push(Element::leaf(c(0x06), item.all_day_event ? "1" : "0"));
  body(e, item.body);
  number(e, 0x0D, item.busy_status);
  text(e, 0x1A, item.organizer_name);
  text(e, 0x19, item.organizer_email);
  text(e, 0x11, item.dt_stamp);
  e.push(Element::leaf(c(0x12), item.end_time));
  location(e, item.location, form);
  number(e, 0x24, item.reminder);
  number(e, 0x25, item.sensitivity);
  text(e, 0x26, item.subject);
  e.push(Element::leaf(c(0x27), item.start_time));
  // Only the V14 form sends the UID. In the V16 form it is left out even if the item has one.
  if (form == CalendarForm::V14) text(e, 0x28, item.uid);
  number(e, 0x18, item.meeting_status);
  if (!item.attendees.empty()) e.push(attendees(item.attendees));
  categories(e, item.categories);
  if (const auto& r = item.recurrence) {
    Element rec(c(0x1B));
    rec.push(Element::leaf(c(0x1C), std::to_string(r->recurrence_type)));
    number(rec, 0x1E, r->occurrences);
    number(rec, 0x1F, r->interval);
    number(rec, 0x22, r->week_of_month);
    number(rec, 0x20, r->day_of_week);
    number(rec, 0x23, r->month_of_year);
    text(rec, 0x1D, r->until);
    number(rec, 0x21, r->day_of_month);
    number(rec, 0x37, r->calendar_type);
    flag(rec, 0x38, r->is_leap_month);
    number(rec, 0x39, r->first_day_of_week);
    e.push(std::move(rec));
  }
  // For V16 the exceptions are left out silently here, so a caller using event_to_eas directly
  // must send them through exception_commands.
  if (form == CalendarForm::V14 && !item.exceptions.empty()) {
    Element list(c(0x14));
    for (const EasException& x : item.exceptions) {
      Element ex(c(0x13));
      if (x.deleted) ex.push(Element::leaf(c(0x15), "1"));
      // Written exactly as stored, whereas the V16 path normalises it through instance_id().
      ex.push(Element::leaf(c(0x16), x.exception_start_time));
      exception_fields(ex, x, form);
      list.push(std::move(ex));
    }
    e.push(std::move(list));
  }
  flag(e, 0x34, item.response_requested);
  flag(e, 0x33, item.disallow_new_time_proposal);
  if (unread) {
    // A kept child never brings back a field the item holds: the edit decides it.
    for (const Node& n : unread->children) {
      const Element* child = n.element();
      // Testing held() as well as the tags in e matters for cleared fields: a removed subject is
      // absent from e, and without held() the old one would return. As e grows in this loop, only
      // the first of several kept children with the same tag is pushed.
      if (child && !held(*child) && !e.child(child->tag())) e.push(*child);
    }
  }
  return e;
}

// Returns nullopt when there is nothing to keep, so callers need not store an empty wrapper. The
// wrapper copies the tag of `data`, though event_to_eas looks only at its children.
std::optional<Element> calendar_item_unread(const Element& data) {
  std::optional<Element> out;
  for (const Node& n : data.children) {
    const Element* child = n.element();
    if (!child || held(*child)) continue;
    if (!out) out.emplace(data.tag());
    out->push(*child);
  }
  return out;
}

EasCalendarItem calendar_item_from_eas(const Element& e) {
  EasCalendarItem item;
  item.time_zone = rtext(e, 0x05);
  item.all_day_event = rflag(e, 0x06).value_or(false);
  item.body = rbody(e);
  item.busy_status = rnum<std::uint8_t>(e, 0x0D);
  item.organizer_name = rtext(e, 0x1A);
  item.organizer_email = rtext(e, 0x19);
  item.dt_stamp = rtext(e, 0x11);
  // A missing end or start time becomes an empty string, not an error, so callers must expect
  // times that cannot be parsed.
  item.end_time = rtext(e, 0x12).value_or("");
  item.location = rlocation(e);
  item.reminder = rnum<std::uint32_t>(e, 0x24);
  item.sensitivity = rnum<std::uint8_t>(e, 0x25);
  item.subject = rtext(e, 0x26);
  item.start_time = rtext(e, 0x27).value_or("");
  item.uid = rtext(e, 0x28);
  item.meeting_status = rnum<std::uint8_t>(e, 0x18);
  item.attendees = rattendees(e).value_or(std::vector<EasAttendee>{});
  item.categories = rcategories(e);
  if (const Element* r = e.child(c(0x1B))) {
    // recurrence_type is not optional in the struct, so a recurrence whose type is missing or
    // unreadable is dropped as a whole and the item reads as a single event.
    if (auto type = rnum<std::uint8_t>(*r, 0x1C)) {
      EasRecurrence rec;
      rec.recurrence_type = *type;
      rec.occurrences = rnum<std::uint32_t>(*r, 0x1E);
      rec.interval = rnum<std::uint32_t>(*r, 0x1F);
      rec.week_of_month = rnum<std::uint8_t>(*r, 0x22);
      rec.day_of_week = rnum<std::uint8_t>(*r, 0x20);
      rec.month_of_year = rnum<std::uint8_t>(*r, 0x23);
      rec.until = rtext(*r, 0x1D);
      rec.day_of_month = rnum<std::uint8_t>(*r, 0x21);
      rec.calendar_type = rnum<std::uint8_t>(*r, 0x37);
      rec.is_leap_month = rflag(*r, 0x38);
      rec.first_day_of_week = rnum<std::uint8_t>(*r, 0x39);
      item.recurrence = std::move(rec);
    }
  }
  if (const Element* list = e.child(c(0x14))) {
    for (const Element* x : list->children_with(c(0x13))) {
      EasException ex;
      ex.deleted = rflag(*x, 0x15).value_or(false);
      // 16.x names the occurrence by InstanceId instead.
      ex.exception_start_time = rtext(*x, 0x16)
                                    .or_else([&] { return x->child_text(tags::airsyncbase::InstanceId); })
                                    .value_or("");
      ex.subject = rtext(*x, 0x26);
      ex.start_time = rtext(*x, 0x27);
      ex.end_time = rtext(*x, 0x12);
      ex.body = rbody(*x);
      ex.location = rlocation(*x);
      ex.categories = rcategories(*x);
      ex.sensitivity = rnum<std::uint8_t>(*x, 0x25);
      ex.busy_status = rnum<std::uint8_t>(*x, 0x0D);
      ex.all_day_event = rflag(*x, 0x06);
      ex.reminder = rnum<std::uint32_t>(*x, 0x24);
      ex.meeting_status = rnum<std::uint8_t>(*x, 0x18);
      // Stays optional, unlike the series' list: nullopt means that the exception says nothing
      // about attendees.
      ex.attendees = rattendees(*x);
      ex.response_type = rnum<std::uint8_t>(*x, 0x36);
      item.exceptions.push_back(std::move(ex));
    }
  }
  item.response_requested = rflag(e, 0x34);
  item.disallow_new_time_proposal = rflag(e, 0x33);
  // This and the reply time are read only. event_to_eas does not write them, and held() keeps them
  // out of the unread remainder.
  item.response_type = rnum<std::uint8_t>(e, 0x36);
  item.appointment_reply_time = rtext(e, 0x35);
  return item;
}

}  // namespace morvane::eas
