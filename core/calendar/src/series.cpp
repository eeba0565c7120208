/*
 * Expands a calendar series into the occurrences a viewer sees in a time window, and builds or
 * edits a series from user input. Occurrences merges three sources on demand: the start or
 * recurrence rule, the extra dates, and the changed instances; cancelled and changed original
 * starts are held back from the first two. Series values are instants for a zoned basis and
 * wall-clock milliseconds otherwise, so floating ones pass through the viewer's zone before they
 * meet the window. An edit stores the new timing first and then carries the exceptions along;
 * orphaned_exceptions and drop_exceptions find and remove those whose original start no longer
 * occurs.
 */
#include "morvane/calendar/series.hpp"

#include <algorithm>

#include "civil.hpp"
#include "morvane/calendar/eas_recurrence.hpp"

namespace morvane::calendar {

namespace {
using I64 = std::int64_t;
constexpr I64 kMin = std::numeric_limits<I64>::min();
constexpr I64 kMax = std::numeric_limits<I64>::max();

// A sum can only leave the range in the direction of b, so the sign of b picks the limit. Extreme
// window bounds then stay ordered instead of wrapping.
I64 sat_add(I64 a, I64 b) {
  I64 r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}
I64 sat_sub(I64 a, I64 b) {
  I64 r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kMin : kMax;
  return r;
}
I64 sat_mul(I64 a, I64 b) {
  I64 r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}
bool contains(const std::vector<I64>& sorted, I64 v) { return std::binary_search(sorted.begin(), sorted.end(), v); }
std::vector<I64> sorted_unique(std::vector<I64> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
I64 duration_of(const Series& s) { return std::max<I64>(0, sat_sub(s.end, s.start)); }

constexpr std::size_t kSpanLimit = 50'000;
constexpr I64 kWallClockSlack = 50'400'000;  // 14 hours, the largest zone offset
}  // namespace

// ---- occurrences --------------------------------------------------------------------------

Occurrences::Occurrences(const Series& series, I64 from, I64 to, const Zone& viewer_zone)
    : series_(series), viewer_(viewer_zone), from_(from), to_(to), duration_(duration_of(series)) {
  // Local time can run up to 14 hours ahead of UTC, so these 15 hours past the window let
  // fill_master stop on local time without cutting off an occurrence whose instant is still before
  // the end.
  upper_local_ = sat_add(to, 54'000'000);
  I64 local = series.start;
  if (series.time_basis.is_zoned()) {
    // A start in a spring-forward gap keeps its intended wall time in start_wall. Deriving it from
    // the instant would give the shifted time, such as 03:30 for 02:30, and the rule would repeat
    // at that time on later dates.
    local = series.start_wall ? *series.start_wall
                              : sat_add(local, I64{series.time_basis.zone.offset_at(series.start)} * 1000);
  }
  const I64 day = civil::floor_div(local, civil::kDayMs);
  // Flooring keeps the time of day non-negative before 1970: a local value of -1 belongs to day -1
  // at 86,399,999 ms.
  time_of_day_ = local - day * civil::kDayMs;
  if (series.rrule) {
    expansion_.emplace(*series.rrule, day);
    rule_done_ = false;
    master_done_ = true;
    // The jump lands one duration and 39 more hours before the window, so an occurrence that
    // begins earlier but reaches into it is still generated.
    const I64 lower = sat_sub(sat_sub(from, duration_), 140'400'000);
    if (local < lower) expansion_->fast_forward(civil::floor_div(lower, civil::kDayMs));
  } else {
    master_done_ = false;
  }
  rdates_ = sorted_unique(series.rdates);
  exdates_sorted_ = sorted_unique(series.exdates);
  for (const auto& o : series.overrides) override_ids_sorted_.push_back(o.recurrence_id);
  // Holds the original start of each override, even one outside the window: an instance moved out
  // of the window must still suppress the occurrence it replaces.
  override_ids_sorted_ = sorted_unique(std::move(override_ids_sorted_));
  const bool all_day = series.time_basis.kind == TimeBasis::Kind::AllDay;
  for (std::size_t i = 0; i < series.overrides.size(); ++i) {
    const auto& o = series.overrides[i];
    // An exdate on the same original start wins over the override. After that the override's own
    // times are tested, so an instance moved into the window from outside shows up.
    if (excluded(o.recurrence_id)) continue;
    const I64 s = view(o.start), e = view(o.end);
    if (!overlaps(s, e)) continue;
    override_items_.push_back(
        {{OccurrenceSource::Kind::Override, static_cast<std::uint32_t>(i)}, o.recurrence_id, s, e, all_day});
  }
  std::stable_sort(override_items_.begin(), override_items_.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.start != b.start ? a.start < b.start : a.recurrence_id < b.recurrence_id;
  });
}

bool Occurrences::excluded(I64 t) const { return contains(exdates_sorted_, t); }
bool Occurrences::overridden(I64 t) const { return contains(override_ids_sorted_, t); }
// Turns a basis value into what the window is compared with. Zoned values are instants already,
// and all-day values stay as they are, so a date does not shift with the viewer.
I64 Occurrences::view(I64 t) const {
  return series_.time_basis.kind == TimeBasis::Kind::Floating ? viewer_.local_to_utc(t) : t;
}
// The window is half-open. With from_ = 100, an event from 50 to 100 is out, but a zero-length
// event at 100 is in; the equality test exists for that case.
bool Occurrences::overlaps(I64 s, I64 e) const { return s < to_ && (e > from_ || (e == s && s >= from_)); }

void Occurrences::fill_master() {
  const bool all_day = series_.time_basis.kind == TimeBasis::Kind::AllDay;
  if (!master_done_) {
    master_done_ = true;
    const I64 t = series_.start;
    if (!excluded(t) && !overridden(t)) {
      const I64 s = view(t), e = view(sat_add(t, duration_));
      if (overlaps(s, e)) pending_master_ = Occurrence{{}, series_.recurrence_id.value_or(t), s, e, all_day};
    }
  }
  while (!pending_master_ && !rule_done_) {
    const auto date = expansion_->next();
    if (!date) {
      rule_done_ = true;
      break;
    }
    const I64 local = sat_add(sat_mul(*date, civil::kDayMs), time_of_day_);
    if (local > upper_local_) {
      rule_done_ = true;
      break;
    }
    const I64 t = series_.time_basis.is_zoned() ? series_.time_basis.zone.local_to_utc(local) : local;
    // A date the zone skips resolves to the instant of a later one: one occurrence, counted once.
    if (last_rule_instant_ && t <= *last_rule_instant_) continue;
    last_rule_instant_ = t;
    // Counted before the exdate and override tests, because the count covers cancelled and changed
    // dates too: with a count of 3 and the second date excluded, two occurrences come out, not
    // three.
    ++rule_index_;
    const auto& end = series_.rrule->end;
    if ((end.kind == RRuleEnd::Kind::Count && rule_index_ > end.count) ||
        (end.kind == RRuleEnd::Kind::Until && t > end.until)) {
      rule_done_ = true;
      break;
    }
    if (excluded(t) || overridden(t)) continue;
    const I64 s = view(t), e = view(sat_add(t, duration_));
    // Rule instants only grow in this loop, so once one starts at or after the window's end, no
    // later one can fall inside.
    if (s >= to_) {
      rule_done_ = true;
      break;
    }
    if (overlaps(s, e)) pending_master_ = Occurrence{{}, t, s, e, all_day};
  }
}

void Occurrences::fill_rdate() {
  const bool all_day = series_.time_basis.kind == TimeBasis::Kind::AllDay;
  while (!pending_rdate_ && rdate_next_ < rdates_.size()) {
    const I64 r = rdates_[rdate_next_++];
    // The series' own start is left to fill_master, so listing it among the extra dates does not
    // yield it twice.
    if (excluded(r) || overridden(r) || r == series_.start) continue;
    const I64 s = view(r), e = view(sat_add(r, duration_));
    if (s >= to_) {
      rdate_next_ = rdates_.size();
      break;
    }
    if (overlaps(s, e)) pending_rdate_ = Occurrence{{}, r, s, e, all_day};
  }
}

// Refills the two pending slots, then hands out the earliest of the three fronts. Since the
// sources are ordered by start, comparing the fronts is enough to keep the whole stream ordered.
std::optional<Occurrence> Occurrences::next() {
  if (!pending_master_) fill_master();
  if (!pending_rdate_) fill_rdate();
  const Occurrence* ov = override_next_ < override_items_.size() ? &override_items_[override_next_] : nullptr;
  const Occurrence* best = nullptr;
  int which = -1;
  auto consider = [&](const Occurrence* c, int tag) {
    if (!c) return;
    if (!best || c->start < best->start || (c->start == best->start && c->recurrence_id < best->recurrence_id)) {
      best = c;
      which = tag;
    }
  };
  consider(pending_master_ ? &*pending_master_ : nullptr, 0);
  consider(pending_rdate_ ? &*pending_rdate_ : nullptr, 1);
  consider(ov, 2);
  if (!best) return std::nullopt;
  Occurrence out = *best;
  if (which == 0) pending_master_.reset();
  if (which == 1) pending_rdate_.reset();
  if (which == 2) ++override_next_;
  // An extra date that repeats a rule date has the same start, so it is waiting in its slot at
  // this moment and is dropped as a duplicate.
  if (which != 1 && pending_rdate_ && pending_rdate_->recurrence_id == out.recurrence_id) pending_rdate_.reset();
  return out;
}

std::vector<Occurrence> collect_occurrences(Occurrences& it, std::size_t remaining) {
  std::vector<Occurrence> out;
  out.reserve(4);
  while (out.size() < remaining) {
    auto o = it.next();
    if (!o) break;
    out.push_back(*o);
  }
  return out;
}

Occurrences Series::occurrences(I64 from, I64 to, const Zone& viewer_zone) const {
  return Occurrences(*this, from, to, viewer_zone);
}

std::vector<Occurrence> Series::expand(I64 from, I64 to, const Zone& viewer_zone) const {
  auto it = occurrences(from, to, viewer_zone);
  return collect_occurrences(it, kExpandLimit);
}

// ---- span ---------------------------------------------------------------------------------

SeriesSpan Series::span() const {
  // An empty end stands for no known bound, and the later steps keep it empty. The range may be
  // wider than what expands, since extra dates are added without a look at exdates.
  const I64 d = duration_of(*this);
  SeriesSpan sp{start, end};
  if (rrule) {
    const auto& e = rrule->end;
    if (e.kind == RRuleEnd::Kind::Until) {
      sp.end = std::max(end, sat_add(sat_add(e.until, d), civil::kDayMs));
    } else if (e.kind == RRuleEnd::Kind::Forever || e.count > kSpanLimit) {
      sp.end.reset();
    } else {
      const Zone utc = Zone::utc();
      // A counted rule is walked to its end. Bounds of 2^61 leave room for the margins the
      // constructor adds, and a UTC viewer keeps floating values unchanged.
      auto it = occurrences(-(I64{1} << 61), (I64{1} << 61) - 1, utc);
      auto all = collect_occurrences(it, kSpanLimit + 1);
      if (all.size() > kSpanLimit) {
        sp.end.reset();
      } else {
        I64 last = end;
        for (const auto& o : all) last = std::max(last, o.end);
        sp.end = last;
      }
    }
  }
  for (I64 r : rdates) {
    sp.start = std::min(sp.start, r);
    if (sp.end) sp.end = std::max(*sp.end, sat_add(r, d));
  }
  for (const auto& o : overrides) {
    sp.start = std::min(sp.start, o.start);
    if (sp.end) sp.end = std::max(*sp.end, o.end);
  }
  // Floating and all-day series have no fixed instant: 09:00 on the wall is 19:00 UTC the day
  // before at UTC+14. Widening both bounds by 14 hours covers viewers on either side of UTC.
  if (time_basis.kind != TimeBasis::Kind::Zoned) {
    sp.start = sat_sub(sp.start, kWallClockSlack);
    if (sp.end) sp.end = sat_add(*sp.end, kWallClockSlack);
  }
  return sp;
}

// ---- instance event -----------------------------------------------------------------------

model::Event Series::instance_event(const Occurrence& occ, I64 id, I64 account_id, I64 folder_id,
                                    const Zone& viewer_zone) const {
  const Override* o = nullptr;
  if (occ.source.kind == OccurrenceSource::Kind::Override && occ.source.index < overrides.size())
    o = &overrides[occ.source.index];
  model::Event ev;
  ev.id = id;
  ev.account_id = account_id;
  ev.folder_id = folder_id;
  ev.uid = uid;
  // An unset override field means inherited, not blank, so the series' value fills in here and
  // below.
  ev.subject = o && o->summary ? *o->summary : summary;
  ev.location = o && o->location ? o->location : location;
  ev.body_text = o && o->description ? o->description : description;
  ev.start = occ.start;
  ev.end = occ.end;
  ev.all_day = occ.all_day;
  if (time_basis.is_zoned()) ev.timezone = time_basis.zone.name();
  ev.organizer = organizer;
  ev.attendees = o && o->attendees ? *o->attendees : attendees;
  if (rrule) ev.recurrence = recurrence_from_rrule(*rrule);
  const auto reminder = o && o->reminder_minutes ? o->reminder_minutes : reminder_minutes;
  // The model keeps reminders as minutes before the start; one after the start has no form there.
  if (reminder && *reminder >= 0) ev.reminder_minutes = static_cast<std::uint32_t>(*reminder);
  ev.busy_status = o && o->busy_status ? *o->busy_status : busy_status;
  ev.status = o && o->status ? *o->status : status;
  ev.response = o && o->response ? o->response : response;
  ev.sensitivity = o && o->sensitivity ? *o->sensitivity : sensitivity;
  ev.is_meeting = is_meeting == 1 || is_meeting == 2;
  // A lone event gets no occurrence_start. Floating ids go through the viewer's zone, which puts
  // them on the same time line as ev.start.
  if (rrule || !rdates.empty() || recurrence_id) {
    ev.occurrence_start =
        time_basis.kind == TimeBasis::Kind::Floating ? viewer_zone.local_to_utc(occ.recurrence_id) : occ.recurrence_id;
  }
  ev.rev = 0;
  return ev;
}

// ---- from an edit -------------------------------------------------------------------------

namespace {

// A value of the basis (an instant for a zone, else the wall-clock value itself) as local
// wall-clock milliseconds, and back.
I64 local_of(const TimeBasis& b, I64 t) { return b.is_zoned() ? sat_add(t, I64{b.zone.offset_at(t)} * 1000) : t; }
I64 from_local(const TimeBasis& b, I64 local) { return b.is_zoned() ? b.zone.local_to_utc(local) : local; }

// A moved series takes its cancelled and changed occurrences along: each original start moves
// by the local shift of the series' start, so a cancelled Monday 10:00 of a series moved to
// 11:00 stays cancelled at 11:00 in every season. An override the user had rescheduled keeps
// its own time; one that kept the original time moves with the rest.
void carry_exceptions(Series& s, const Series& old) {
  // If the old start lay in a gap, the shift is measured from its intended time: with a wall time
  // of 02:30, resolved to 03:30, a move to 04:00 shifts exceptions by 90 minutes, not 30.
  const I64 old_local = old.start_wall ? *old.start_wall : local_of(old.time_basis, old.start);
  const I64 shift = local_of(s.time_basis, s.start) - old_local;
  // Values are read in the old basis and written in the new one, so a change of zone alone works
  // too: a series moved from 10:00 Berlin to 10:00 New York has shift 0, yet its exceptions become
  // New York times.
  const auto move = [&](I64 t, I64 by) { return from_local(s.time_basis, sat_add(local_of(old.time_basis, t), by)); };
  for (I64& x : s.exdates) x = move(x, shift);
  std::sort(s.exdates.begin(), s.exdates.end());
  s.exdates.erase(std::unique(s.exdates.begin(), s.exdates.end()), s.exdates.end());
  for (Override& o : s.overrides) {
    // Has to be decided before recurrence_id is overwritten below. Even with 0, start and end
    // still pass through the new basis, which keeps their wall-clock reading.
    const I64 by = o.start == o.recurrence_id ? shift : 0;
    o.recurrence_id = move(o.recurrence_id, shift);
    o.start = move(o.start, by);
    o.end = move(o.end, by);
  }
}

}  // namespace

CalResult<Series> Series::from_input(const model::EventInput& in, const Series* existing, std::string_view uid,
                                     std::optional<model::Addr> organizer) {
  TimeBasis basis;
  I64 start = 0, end = 0;
  if (in.all_day) {
    basis = TimeBasis::all_day();
    start = civil::floor_div(in.start, civil::kDayMs) * civil::kDayMs;
    const I64 e = civil::floor_div(in.end, civil::kDayMs) * civil::kDayMs;
    end = e > start ? e : sat_add(start, civil::kDayMs);
  } else {
    // Input yields an all-day or a zoned basis, never a floating one. Editing a floating series
    // therefore changes its basis and counts as a move unless the exceptions are reset.
    if (!in.timezone) {
      basis = TimeBasis::zoned(Zone::utc());
    } else {
      auto z = Zone::from_name(*in.timezone);
      if (!z) return std::unexpected(CalendarError::invalid("unknown time zone " + *in.timezone));
      basis = TimeBasis::zoned(*z);
    }
    start = in.start;
    end = std::max(in.start, in.end);
  }

  Series s;
  bool reset = false, moved = false;
  if (existing) {
    s = *existing;
    s.sequence = existing->sequence + 1;
    const bool same_timing = existing->start == start && existing->end == end && existing->time_basis == basis;
    // Exceptions of a series that stops or starts recurring have nothing left to belong to; a
    // series that only moves keeps them, moved along.
    reset = in.recurrence.has_value() != existing->rrule.has_value();
    moved = !same_timing && !reset;
    // The wall-clock time a start in a spring-forward gap stood for is that of the old start.
    if (!same_timing) s.start_wall.reset();
  } else {
    s.uid = std::string(uid);
  }
  s.time_basis = basis;
  s.start = start;
  s.end = end;
  s.summary = in.subject;
  s.location = in.location;
  s.description = in.body_text;
  s.attendees = in.attendees;
  s.reminder_minutes.reset();
  // Larger values are clamped, as a plain cast would turn them negative and instance_event leaves
  // negative reminders out.
  if (in.reminder_minutes)
    s.reminder_minutes = static_cast<std::int32_t>(std::min<std::uint32_t>(*in.reminder_minutes, std::numeric_limits<std::int32_t>::max()));
  s.sensitivity = in.sensitivity;
  s.busy_status = in.busy_status;

  if (!in.recurrence) {
    s.rrule.reset();
  } else {
    I64 local = start;
    if (basis.is_zoned()) local = sat_add(start, I64{basis.zone.offset_at(start)} * 1000);
    auto rule = rrule_from_recurrence(*in.recurrence, local, basis);
    if (!rule) return std::unexpected(rule.error());
    // All-day starts lie at midnight, so until is cut to midnight too: day 10 at 15:00 becomes day
    // 10 at 00:00, and day 10 still occurs because fill_master stops at t > until.
    if (basis.kind == TimeBasis::Kind::AllDay && rule->end.kind == RRuleEnd::Kind::Until)
      rule->end.until = civil::floor_div(rule->end.until, civil::kDayMs) * civil::kDayMs;
    s.rrule = std::move(*rule);
  }
  if (reset) {
    s.overrides.clear();
    s.exdates.clear();
  } else if (moved) {
    // Runs after the new basis and start are stored, since the shift is computed from them while
    // the exceptions still hold old values.
    carry_exceptions(s, *existing);
  }
  if (!s.attendees.empty() && s.is_meeting == 0) {
    s.is_meeting = 1;
    s.organizer = std::move(organizer);
  }
  return s;
}

model::Event series_for_event(const Series& series, std::int64_t account_id, std::int64_t folder_id,
                              const Zone& viewer_zone) {
  // The whole time line, as span() walks it: an override may lie before the series' start.
  Occurrences it = series.occurrences(-(I64{1} << 61), (I64{1} << 61) - 1, viewer_zone);
  if (auto first = it.next()) return series.instance_event(*first, 0, account_id, folder_id, viewer_zone);
  Occurrence own;
  own.recurrence_id = series.start;
  own.all_day = series.time_basis.kind == TimeBasis::Kind::AllDay;
  const bool floating = series.time_basis.kind == TimeBasis::Kind::Floating;
  own.start = floating ? viewer_zone.local_to_utc(series.start) : series.start;
  own.end = floating ? viewer_zone.local_to_utc(series.end) : series.end;
  model::Event ev = series.instance_event(own, 0, account_id, folder_id, viewer_zone);
  // instance_event may have reported the series' start as an original start, but no such
  // occurrence exists here, so the series' own recurrence_id, possibly empty, replaces it.
  ev.occurrence_start = series.recurrence_id;
  return ev;
}

std::vector<std::int64_t> orphaned_exceptions(const Series& series) {
  std::vector<I64> ids = series.exdates;
  for (const Override& o : series.overrides) ids.push_back(o.recurrence_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<I64> out;
  if (ids.empty()) return out;
  // With the exceptions in place the expansion would hide the very dates being looked for. Extra
  // dates stay, so exceptions to them count as matched.
  Series bare = series;
  bare.exdates.clear();
  bare.overrides.clear();
  // Original starts are basis values; a UTC viewer leaves floating ones as they are. The window
  // is wide enough for any zone offset and the occurrence's own length.
  const I64 length = std::max<I64>(0, series.end - series.start);
  for (const I64 t : ids) {
    const auto occs = bare.expand(sat_add(t, -2 * civil::kDayMs), sat_add(t, sat_add(length, 2 * civil::kDayMs)), Zone::utc());
    if (std::none_of(occs.begin(), occs.end(), [t](const Occurrence& o) { return o.recurrence_id == t; }))
      out.push_back(t);
  }
  return out;
}

// The list must be sorted ascending for the binary search; the result of orphaned_exceptions
// qualifies.
void drop_exceptions(Series& series, const std::vector<std::int64_t>& at) {
  const auto gone = [&](I64 t) { return std::binary_search(at.begin(), at.end(), t); };
  std::erase_if(series.exdates, gone);
  std::erase_if(series.overrides, [&](const Override& o) { return gone(o.recurrence_id); });
}

}  // namespace morvane::calendar
