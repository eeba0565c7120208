// Several messages being written as tabs of one page (the main page in a plain browser): each
// tab has its own controller and view, drawn into a pane of its own.
import { X } from "lucide-react";
import { useSyncExternalStore } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { AutosaveOptions } from "./autosave";
import { CloseGuard, ComposeView } from "./ComposeView";
import { ComposeController } from "./controller";
import { COMPOSE_TITLE } from "./open";
import type { ComposeBackend, ComposeOptions } from "./types";

interface Tab {
  id: number;
  controller: ComposeController;
  guard: CloseGuard;
  pane: HTMLElement;
  root: Root;
  /** The draft the tab was opened on, before the controller has loaded it. */
  opened: { accountId?: number; draftId?: number };
  subject: string;
  unsubscribe: () => void;
}

export interface ComposeTabInfo {
  id: number;
  title: string;
  active: boolean;
}

export class ComposeTabHost {
  private tabs: Tab[] = [];
  private active: number | null = null;
  private nextId = 1;
  private readonly listeners = new Set<() => void>();
  private readonly strip: HTMLElement;
  private readonly body: HTMLElement;
  private readonly stripRoot: Root;
  private readonly onPageHide = () => void this.flushAll();
  version = 0;

  constructor(
    container: HTMLElement,
    private readonly backend: ComposeBackend,
    private readonly autosave: AutosaveOptions = {},
    /** Takes the keyboard focus when a closed tab had it, once its view has gone. */
    private readonly onFocusLeft?: () => void,
  ) {
    container.classList.add("mv-compose-host");
    container.setAttribute("data-compose-host", "");
    this.strip = document.createElement("div");
    this.strip.className = "mv-compose-strip";
    this.body = document.createElement("div");
    this.body.className = "mv-compose-panes";
    container.append(this.strip, this.body);
    this.stripRoot = createRoot(this.strip);
    this.stripRoot.render(<TabStrip host={this} />);
    window.addEventListener("pagehide", this.onPageHide);
  }

  private notify(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  private findDraft(options: ComposeOptions): Tab | undefined {
    if (options.draftId == null) return undefined;
    return this.tabs.find((t) => {
      const d = t.controller.draft;
      const shown = d.id ?? t.opened.draftId;
      const account = d.id !== null ? d.account_id : t.opened.accountId;
      return shown === options.draftId && (options.accountId == null || account == null || account === options.accountId);
    });
  }

  /** Opens a compose as a tab, or shows the tab that already has the draft; answers the tab's id. */
  open(options: ComposeOptions = {}): number {
    const shown = this.findDraft(options);
    if (shown) {
      this.activate(shown.id);
      return shown.id;
    }
    const id = this.nextId++;
    const controller = new ComposeController(this.backend, options, this.autosave);
    const guard = new CloseGuard(controller);
    const pane = document.createElement("div");
    pane.className = "mv-compose-pane";
    pane.setAttribute("data-compose-tab", String(id));
    this.body.append(pane);
    const root = createRoot(pane);
    root.render(
      <ComposeView
        controller={controller}
        backend={this.backend}
        guard={guard}
        onClosed={() => this.remove(id)}
        onOpenDraft={(accountId, draftId) => void this.open({ accountId, draftId })}
      />,
    );
    const offState = controller.store.subscribe(() => {
      const subject = controller.state.subject;
      if (subject !== tab.subject) {
        tab.subject = subject;
        this.notify();
      }
    });
    // A close that needs an answer shows its tab.
    const offGuard = guard.store.subscribe(() => {
      if (guard.store.get().asking) this.activate(id);
    });
    const tab: Tab = {
      id,
      controller,
      guard,
      pane,
      root,
      opened: { accountId: options.accountId, draftId: options.draftId },
      subject: controller.state.subject,
      unsubscribe: () => {
        offState();
        offGuard();
      },
    };
    this.tabs.push(tab);
    this.activate(id);
    void controller.init();
    return id;
  }

  activate(id: number): void {
    if (!this.tabs.some((t) => t.id === id)) return;
    this.active = id;
    for (const t of this.tabs) t.pane.hidden = t.id !== id;
    this.notify();
  }

  /** Closes a tab's compose; the tab goes once the close has completed. */
  async closeTab(id: number): Promise<void> {
    const tab = this.tabs.find((t) => t.id === id);
    if (!tab) return;
    if (await tab.guard.close()) this.remove(id);
  }

  remove(id: number): void {
    const i = this.tabs.findIndex((t) => t.id === id);
    if (i < 0) return;
    const [tab] = this.tabs.splice(i, 1);
    tab.unsubscribe();
    tab.controller.dispose();
    // The focus in the tab, or on its button in the strip, is lost with them.
    const hadFocus = tab.pane.contains(document.activeElement) || this.strip.contains(document.activeElement);
    // Not while the view that asked for the removal is still running.
    setTimeout(() => {
      tab.root.unmount();
      tab.pane.remove();
      const now = document.activeElement;
      if (hadFocus && (!now || now === document.body)) this.onFocusLeft?.();
    }, 0);
    if (this.active === id) {
      const next = this.tabs[i - 1] ?? this.tabs[0] ?? null;
      this.active = null;
      if (next) {
        this.activate(next.id);
        return;
      }
    }
    this.notify();
  }

  list(): ComposeTabInfo[] {
    return this.tabs.map((t) => ({ id: t.id, title: t.subject.trim() || COMPOSE_TITLE, active: t.id === this.active }));
  }

  /** The controller of a tab (the main window's commands and tests). */
  controllerOf(id: number): ComposeController | undefined {
    return this.tabs.find((t) => t.id === id)?.controller;
  }

  /** Completes the saving of every tab's draft; failures are left to each tab's status. */
  async flushAll(): Promise<void> {
    await Promise.all(this.tabs.map((t) => t.controller.autosave.flush().catch(() => {})));
  }

  /** Takes the host down (tests, the main window going). */
  dispose(): void {
    window.removeEventListener("pagehide", this.onPageHide);
    for (const t of [...this.tabs]) this.remove(t.id);
    setTimeout(() => this.stripRoot.unmount(), 0);
  }
}

function TabStrip({ host }: { host: ComposeTabHost }) {
  useSyncExternalStore(host.subscribe, () => host.version);
  const tabs = host.list();
  if (tabs.length === 0) return null;
  return (
    // A tab list may hold only tabs, so the close buttons sit beside it; the list lays out its
    // tabs in the strip itself (display: contents) and `order` puts each button after its tab.
    <div className="mv-compose-tabs">
      <div className="mv-compose-tablist" role="tablist" aria-label="Messages being written">
        {tabs.map((t, i) => (
          <div
            key={t.id}
            role="tab"
            className={t.active ? "mv-compose-tab mv-compose-tab-active" : "mv-compose-tab"}
            style={{ order: 2 * i }}
            aria-selected={t.active}
            tabIndex={t.active ? 0 : -1}
            onClick={() => host.activate(t.id)}
          >
            <span className="mv-compose-tab-title">{t.title}</span>
          </div>
        ))}
      </div>
      {tabs.map((t, i) => (
        <button
          key={t.id}
          type="button"
          className={t.active ? "mv-icon-btn mv-compose-tab-close mv-compose-tab-active" : "mv-icon-btn mv-compose-tab-close"}
          style={{ order: 2 * i + 1 }}
          aria-label={`Close ${t.title}`}
          onClick={() => void host.closeTab(t.id)}
        >
          <X size={12} aria-hidden />
        </button>
      ))}
    </div>
  );
}
