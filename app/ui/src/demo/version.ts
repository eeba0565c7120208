/** The version the browser preview reports, in the about box and in the settings alike. */
export const PREVIEW_APP_VERSION = "0.0.2";
