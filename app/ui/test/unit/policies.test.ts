// The policies of the frames that show mail (the reader's, the quote's in compose) load only
// from the program's own scheme and the page's data: and blob: addresses, and from the web only
// when remote content is allowed: never from a named host, loopback ones included.
import { describe, expect, test } from "vitest";
import { QUOTE_FRAME_POLICY } from "../../src/compose/editor";
import { displayPolicy } from "../../src/reader/displayDocument";

const LOADING = /^(default|img|media|style|font|frame|object|script|connect)-src$/;

describe("frame policies name no host", () => {
  test.each([
    ["reader, remote blocked", displayPolicy(false), false],
    ["reader, remote allowed", displayPolicy(true), true],
    ["compose quote", QUOTE_FRAME_POLICY, false],
  ])("%s", (_what, policy, remote) => {
    for (const directive of policy.split(";").map((d) => d.trim()).filter(Boolean)) {
      const [name, ...sources] = directive.split(/\s+/);
      if (!LOADING.test(name)) continue;
      for (const source of sources) {
        const allowed = ["'none'", "'self'", "'unsafe-inline'", "data:", "blob:", "morvane:", ...(remote ? ["https:", "http:"] : [])];
        expect(allowed, `${name} ${source}`).toContain(source);
      }
    }
    expect(policy).not.toMatch(/localhost/i);
  });
});
