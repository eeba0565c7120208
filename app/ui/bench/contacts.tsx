// The People page over 100,000 generated contacts (the demo backend with a contacts_page of its
// own), for the scroll benchmark.
import { createRoot } from "react-dom/client";
import type { Backend } from "../src/backend/backend";
import { setBackend } from "../src/backend/holder";
import { createMockBackend } from "../src/demo/mockBackend";
import ContactsView from "../src/views/contacts/ContactsView";
import { PhoneList, loadPhoneList } from "../src/views/contacts/ContactsPrint";
import { printPim } from "../src/print/print";
import { contactFromCore } from "../src/pim/convert";
import "../src/main/main.css";

const SURNAMES = ["Adams", "Baker", "Clark", "Davis", "Evans", "Fischer", "Garcia", "Hughes", "Ito", "Jones", "King", "Lopez", "Müller", "Nguyen", "Olsen", "Patel", "Quinn", "Rossi", "Schmidt", "Tanaka", "Usman", "Vogel", "Wright", "Xu", "Young", "Zimmer"];
const GIVEN = ["Ada", "Ben", "Chloé", "Dev", "Eva", "Finn", "Gia", "Hugo", "Iris", "Jon"];

type CorePage = { total: number; items: Record<string, unknown>[] };

/** A contacts_page over `total` generated contacts, sorted by surname. */
async function generated(demo: ReturnType<typeof createMockBackend>, total: number) {
  const template = (await demo.contacts_page({ account_id: null, folder_id: null, folder_ids: [], query: null, offset: 0, limit: 1 } as never)).items[0];
  return async (req: { offset: number; limit: number }): Promise<CorePage> => {
    await new Promise((r) => setTimeout(r, 2));
    const items = [];
    for (let i = req.offset; i < Math.min(total, req.offset + req.limit); i++) {
      const last = SURNAMES[Math.floor((i * SURNAMES.length) / total)];
      const first = GIVEN[i % GIVEN.length];
      items.push({ ...template, id: i + 1, display_name: `${first} ${last}`, file_as: `${last}, ${first}`, emails: [`${first}.${last}${i}@example.com`.toLowerCase()] });
    }
    return { total, items };
  };
}

export async function setUpContacts(total: number): Promise<void> {
  const demo = createMockBackend({ latency: 2 });
  const page = await generated(demo, total);
  const fake = new Proxy(demo, {
    get(target, prop) {
      return prop === "contacts_page" ? page : Reflect.get(target, prop);
    },
  }) as unknown as Backend;
  setBackend(fake);
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:0;width:1200px;height:800px;display:flex";
  document.body.append(host);
  createRoot(host).render(<ContactsView />);
  while (!document.querySelector(".ct-row .ct-row-name")) await new Promise((r) => setTimeout(r, 20));
}

let frames: number[] = [];
let running = false;

export function startFrames(): void {
  frames = [];
  running = true;
  let last = performance.now();
  const tick = (now: number) => {
    frames.push(now - last);
    last = now;
    if (running) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

export function stopFrames(): { frames: number[]; scrollTop: number; placeholders: number } {
  running = false;
  const list = document.querySelector(".ct-list") as HTMLElement;
  return { frames: frames.slice(1), scrollTop: list.scrollTop, placeholders: document.querySelectorAll(".ct-placeholder").length };
}

/** Milliseconds from the request to the print call for a phone list of `n` contacts. */
export async function benchPhoneList(n: number): Promise<number> {
  const page = await generated(createMockBackend({ latency: 0 }), n);
  let printedAt = 0;
  window.print = () => {
    printedAt = performance.now();
  };
  const t = performance.now();
  const list = await loadPhoneList([], null, async (args) => {
    const p = await page(args);
    return { total: p.total, items: p.items.map((c) => contactFromCore(c as never)) };
  });
  await printPim(<PhoneList contacts={list} search="" />, "Contacts");
  return printedAt - t;
}
