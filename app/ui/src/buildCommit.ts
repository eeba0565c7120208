// The commit the front-end was built from, stamped by the build (vite.config.ts); a bundle
// made without that configuration says so.
declare const __MORVANE_COMMIT__: string | undefined;

export const UI_COMMIT: string = typeof __MORVANE_COMMIT__ === "string" ? __MORVANE_COMMIT__ : "not recorded (built without the front-end's configuration)";
