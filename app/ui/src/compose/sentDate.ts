// The quote header's date, in the page's locale. The formatter is made once: the first one of a
// page is costly (the locale data is read then).
export const SENT_DATE_OPTIONS: Intl.DateTimeFormatOptions = {
  weekday: "long",
  year: "numeric",
  month: "long",
  day: "numeric",
  hour: "numeric",
  minute: "2-digit",
};

let sentFormat: Intl.DateTimeFormat | null = null;

export function formatSentDate(ms: number): string {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return date.toLocaleString(undefined, SENT_DATE_OPTIONS);
  sentFormat ??= new Intl.DateTimeFormat(undefined, SENT_DATE_OPTIONS);
  return sentFormat.format(date);
}
