// The agenda: the days of the period that have events, one row per event.
import { Button, Icon } from "../../kit/kit";
import { formatDay } from "../../pim/tz";
import type { PimEvent } from "../../pim/types";
import { ChipIcons, needsAnswer, timeRange, titleOf } from "./chips";
import { eventsOnDay } from "./layout";
import { useDoublePress, type GridHandlers } from "./TimeGrid";

export function Agenda(props: {
  days: string[];
  events: PimEvent[];
  zone: string;
  today: string;
  loading: boolean;
  onMore: () => void;
  handlers: GridHandlers;
}) {
  const { handlers } = props;
  const double = useDoublePress();
  const groups = props.days.map((d) => ({ day: d, list: eventsOnDay(props.events, d, props.zone) })).filter((g) => g.list.length);
  return (
    <div className="cal-agenda">
      {groups.length === 0 && !props.loading ? <p className="cal-empty">Nothing scheduled in this period.</p> : null}
      {groups.map((g) => (
        <section key={g.day} className="cal-agenda-day" aria-label={formatDay(g.day, { weekday: "long", month: "long", day: "numeric", year: "numeric" })}>
          <h3 className="cal-agenda-head">
            {g.day === props.today ? "Today · " : ""}
            {formatDay(g.day, { weekday: "long", month: "long", day: "numeric", year: "numeric" })}
          </h3>
          {g.list.map((ev) => (
            <div
              key={ev.id}
              role="button"
              tabIndex={0}
              data-event-id={ev.id}
              className={handlers.selectedId === ev.id ? "cal-agenda-row cal-agenda-selected" : "cal-agenda-row"}
              onClick={(e) => {
                if (double(ev.id)) handlers.open(ev);
                else handlers.select(ev, e.currentTarget);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") handlers.open(ev);
                else if (e.key === "Delete") {
                  e.stopPropagation();
                  handlers.remove(ev);
                }
              }}
            >
              <span className="cal-agenda-time">{ev.all_day ? "All day" : timeRange(ev, props.zone)}</span>
              <span className="cal-agenda-bar" style={{ background: handlers.color(ev) }} />
              <strong>{titleOf(ev)}</strong>
              <ChipIcons ev={ev} />
              {needsAnswer(ev) ? <span className="cal-badge">Respond</span> : null}
              {ev.location ? (
                <span className="cal-agenda-loc">
                  <Icon name="location" size={12} /> {ev.location}
                </span>
              ) : null}
            </div>
          ))}
        </section>
      ))}
      <div className="cal-agenda-more">
        <Button onClick={props.onMore} disabled={props.loading}>
          {props.loading ? "Loading…" : "Show more"}
        </Button>
      </div>
    </div>
  );
}
