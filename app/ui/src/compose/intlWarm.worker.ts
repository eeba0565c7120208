// Reads the locale's date data once, so that the page's own first date format finds it loaded.
import { SENT_DATE_OPTIONS } from "./sentDate";

new Intl.DateTimeFormat(undefined, SENT_DATE_OPTIONS).format(0);
postMessage(null);
