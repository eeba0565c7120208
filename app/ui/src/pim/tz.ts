// The `tz` module of the PIM views: time-zone arithmetic and the record conversions.
export * from "./time";
export * from "./convert";
