// The fixed tables of the demo calendar and contacts.
import type { Addr } from "../../backend/types";

export const FIRST_NAMES: readonly string[] = [
  "Amelia", "Bjørn", "Chloé", "Dmitri", "Eilidh", "Farah", "Giulia", "Hiroshi", "Ingrid", "Jamal",
  "Katarzyna", "Léa", "Mateo", "Nadia", "Oluwaseun", "Pál", "Qiu", "Rafael", "Siobhán", "Tomás",
  "Uma", "Václav", "Wiremu", "Ximena", "Yusuf", "Zoë", "Łukasz", "Ørjan", "Ana", "Émile",
];

export const LAST_NAMES: readonly string[] = [
  "Andersen", "Brennan", "Castillo", "Dąbrowski", "Eriksson", "Fontaine", "García", "Hoffmann",
  "Ishikawa", "Jovanović", "Kowalczyk", "Lindqvist", "Müller", "Nakamura", "O'Connor", "Petrović",
  "Quintero", "Rossi", "Søndergaard", "Tanaka", "Ueda", "Van der Berg", "Wiśniewski", "Xu",
  "Yılmaz", "Żukowski", "Ødegaard", "Núñez",
];

export const COMPANIES: readonly string[] = [
  "Northwind Traders", "Contoso", "Fabrikam", "Tailspin Toys", "Litware", "Adventure Works",
  "Wide World Importers", "Proseware", "",
];

export const JOB_TITLES: readonly string[] = [
  "Engineer", "Network Architect", "Account Manager", "CFO", "Operations Lead", "Counsel", "Designer", "",
];

export const CITIES: readonly string[] = ["Ann Arbor", "Toronto", "Austin", "Berlin"];

export const HOME_DOMAIN = "homemail.example";

export const SUBJECTS: readonly string[] = [
  "Design review", "Customer call", "1:1", "Budget sync", "Vendor demo", "Interview", "Lunch",
  "Planning", "Incident review", "Coffee chat", "Roadmap", "Board prep", "Training",
];

export const LOCATIONS: readonly (string | null)[] = [
  "Room 4A", "Teams bridge", "Lobby café", "Room 2", "https://meet.northwind.example/r/standup", null,
];

export const USER: Addr = { name: "Demo User", email: "demo.user@northwind.example" };
export const OPS: Addr = { name: "Ops Team", email: "ops@fabrikam.example" };
export const COLLEAGUE: Addr = { name: "Priya Raman", email: "priya.raman@northwind.example" };
export const CUSTOMER: Addr = { name: "Jordan Blake", email: "jordan.blake@contoso.example" };
export const CUSTOMER_COLLEAGUE: Addr = { name: "Mei Chen", email: "mei.chen@contoso.example" };

/** The domain part of the uids the demo makes. */
export const UID_DOMAIN = "northwind.local";
export const DEFAULT_ZONE = "America/New_York";

export const WORK_CALENDAR = { account_id: 1, folder_id: 16 };
export const TEAM_CALENDAR = { account_id: 1, folder_id: 28 };
export const SECOND_CALENDAR = { account_id: 2, folder_id: 29 };
export const CALENDARS = [WORK_CALENDAR, TEAM_CALENDAR, SECOND_CALENDAR];
export const FIRST_BOOK = { account_id: 1, folder_id: 17 };
export const SECOND_BOOK = { account_id: 2, folder_id: 30 };
export const BOOKS = [FIRST_BOOK, SECOND_BOOK];
