// Recipient suggestions for one field: a request 90 ms after the typed text last changed, and
// only the answer to the newest change counts.
import type { Addr } from "../backend/types";
import { addrKey } from "./addresses";
import type { RecipientSuggestion, RecipientsSuggestReq } from "./types";

export const SUGGEST_DELAY_MS = 90;
export const SUGGEST_LIMIT = 8;

export class Suggester {
  private generation = 0;
  private wait: ReturnType<typeof setTimeout> | null = null;

  /** `show` receives each list to show (empty: closed); `present` the addresses already in the field. */
  constructor(
    private readonly fetch: (req: RecipientsSuggestReq) => Promise<RecipientSuggestion[]>,
    private readonly show: (list: RecipientSuggestion[]) => void,
    private readonly present: () => readonly Addr[],
    private readonly delayMs = SUGGEST_DELAY_MS,
  ) {}

  /** Called on every change of the typed text or of the sending account. */
  update(text: string, accountId: number | null): void {
    const query = text.trim();
    const generation = ++this.generation;
    this.clearWait();
    if (!query) {
      this.show([]);
      return;
    }
    this.wait = setTimeout(() => {
      this.wait = null;
      this.fetch({ query, account_id: accountId, limit: SUGGEST_LIMIT }).then(
        (list) => {
          if (generation !== this.generation) return;
          const taken = new Set(this.present().map(addrKey));
          this.show(list.filter((s) => !taken.has(addrKey(s.addr))));
        },
        () => {
          if (generation === this.generation) this.show([]);
        },
      );
    }, this.delayMs);
  }

  /** Closes the list; answers still on their way are dropped. */
  close(): void {
    this.generation++;
    this.clearWait();
    this.show([]);
  }

  dispose(): void {
    this.generation++;
    this.clearWait();
  }

  private clearWait(): void {
    if (this.wait !== null) clearTimeout(this.wait);
    this.wait = null;
  }
}
