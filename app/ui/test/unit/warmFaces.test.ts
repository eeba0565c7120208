import { readFileSync } from "node:fs";
import { describe, expect, test } from "vitest";
import { facesToWarm, SCROLL_QUIET_MS, warmFaces, type WarmEnv, type WarmFace } from "../../src/mail/warmFaces";

// The list's text is in the interface's stack (body: var(--font-ui), var(--font-emoji)).
const fontsCss = readFileSync(new URL("../../src/styles/fonts.css", import.meta.url), "utf8");
const variable = (name: string) => new RegExp(`${name}:([^;]+);`).exec(fontsCss)![1].replace(/\s+/g, " ").trim();
const LIST_STACK = `${variable("--font-ui")}, ${variable("--font-emoji")}`;

class Face implements WarmFace {
  status = "unloaded";
  finish: (() => void) | null = null;
  constructor(
    readonly family: string,
    readonly style = "normal",
  ) {}
  load(): Promise<unknown> {
    this.status = "loading";
    return new Promise((ok) => {
      this.finish = () => {
        this.status = "loaded";
        ok(this);
      };
    });
  }
}

/** Faces as document.fonts holds them (WebKit quotes the names), with idle slices run by hand. */
function fixture(faces: Face[]) {
  const slices: (() => void)[] = [];
  let clock = 10_000;
  let scrolled = -Infinity;
  const env: WarmEnv = { faces: () => faces, idle: (fn) => slices.push(fn), now: () => clock };
  return {
    env,
    scrolled: () => scrolled,
    scrollAt: (t: number) => (scrolled = t),
    advance: (ms: number) => (clock += ms),
    get now() {
      return clock;
    },
    runSlice: () => slices.shift()?.(),
    pending: () => slices.length,
    loading: () => faces.filter((f) => f.status === "loading"),
    settle: async (f: Face) => {
      f.finish!();
      await Promise.resolve();
      await Promise.resolve();
    },
  };
}

describe("the faces the list can need", () => {
  test("every lazy face of the interface stack, and none of the mail's own faces or italics", () => {
    const names = [
      "Morvane CJK SC",
      "Morvane CJK JP",
      "Morvane CJK KR",
      "Morvane CJK TC",
      "Noto Sans Arabic",
      "Noto Sans Hebrew",
      "Morvane Emoji",
      "Morvane Emoji Flags",
      "Noto Sans",
    ];
    const wanted = names.map((n) => new Face(`"${n}"`));
    const others = [new Face('"Morvane Calibri"'), new Face('"Gelasio"'), new Face('"Noto Sans"', "italic")];
    expect(facesToWarm([...others, ...wanted], LIST_STACK)).toEqual(wanted);
  });

  test("a face already loading or loaded is left alone", () => {
    const [a, b, c] = [new Face("Morvane Emoji"), new Face("Morvane Emoji"), new Face("Morvane Emoji")];
    b.status = "loading";
    c.status = "loaded";
    expect(facesToWarm([a, b, c], LIST_STACK)).toEqual([a]);
  });
});

describe("warming", () => {
  test("one face per idle slice, the next only once the last has loaded", async () => {
    const faces = [new Face("Morvane CJK KR"), new Face("Morvane Emoji"), new Face("Morvane Emoji Flags")];
    const f = fixture(faces);
    warmFaces(LIST_STACK, f.scrolled, f.env);
    expect(f.loading()).toEqual([]);
    f.runSlice();
    expect(f.loading()).toEqual([faces[0]]);
    expect(f.pending()).toBe(0);
    await f.settle(faces[0]);
    expect(f.loading()).toEqual([]);
    f.runSlice();
    expect(f.loading()).toEqual([faces[1]]);
    await f.settle(faces[1]);
    f.runSlice();
    await f.settle(faces[2]);
    expect(faces.map((x) => x.status)).toEqual(["loaded", "loaded", "loaded"]);
    f.runSlice();
    expect(f.pending()).toBe(0);
  });

  test("no face loads while the list scrolls; the warm-up goes on once it is quiet", () => {
    const face = new Face("Morvane CJK TC");
    const f = fixture([face]);
    warmFaces(LIST_STACK, f.scrolled, f.env);
    f.scrollAt(f.now - 10);
    f.runSlice();
    expect(face.status).toBe("unloaded");
    f.advance(SCROLL_QUIET_MS);
    f.runSlice();
    expect(face.status).toBe("loading");
  });

  test("a face the page needed meanwhile is skipped, and stopping ends the warm-up", async () => {
    const faces = [new Face("Morvane CJK SC"), new Face("Morvane CJK JP"), new Face("Morvane CJK KR")];
    const f = fixture(faces);
    const stop = warmFaces(LIST_STACK, f.scrolled, f.env);
    faces[0].status = "loaded";
    f.runSlice();
    expect(f.loading()).toEqual([faces[1]]);
    stop();
    await f.settle(faces[1]);
    expect(f.pending()).toBe(0);
    expect(faces[2].status).toBe("unloaded");
  });
});
