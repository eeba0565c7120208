/** The version the browser preview reports, in the about box and in the settings alike: the desktop program's. */
export const PREVIEW_APP_VERSION = "0.1.2";
