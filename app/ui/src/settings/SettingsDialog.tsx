// The settings dialog: core settings (sent with settings_set on every change), the interface's
// own preferences, the accounts, and the version and update state. Loaded on demand.
import { useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { ArrowDown, ArrowUp, Loader2 } from "lucide-react";
import { getBackend } from "../backend/holder";
import { toAppError } from "../backend/errors";
import type { Account, Settings, SyncStatus } from "../backend/types";
import { ask, chooseFolder } from "../platform";
import { loadFolders, openInboxWhenListed, setUiPrefs, showError, showToast, updateSettings } from "../main/actions";
import { Button, DialogFrame } from "../main/components";
import { shallow, useStore } from "../main/store";
import { accountsState, orderedAccounts, settingsOpening, settingsState, uiPrefs, uiState, type SettingsTab } from "../main/stores";
import { reorderAccounts } from "../main/tree";
import { MAKER_CREDIT } from "./AboutDialog";
import {
  accountAddRequest,
  accountDetail,
  accountStateLine,
  budgetOptions,
  budgetValue,
  cacheUsage,
  EMPTY_FORM,
  FIELD_ERRORS,
  formError,
  movedOrder,
  removeQuestion,
  type AccountForm,
  type FormField,
} from "./model";
import { updateState } from "./updates";
import { UpdateSection } from "./UpdateViews";
import "./settings.css";

const TABS: readonly SettingsTab[] = ["General", "Mail", "Storage", "Accounts", "About"];
type Tab = SettingsTab;

export const DATA_FOLDER_TITLE = "Choose the Morvane data folder";

function Block(props: { label: string; hint?: string; children: ReactNode; labelFor?: string }) {
  return (
    <div className="mv-set-block">
      {props.labelFor ? (
        <label className="mv-set-label" htmlFor={props.labelFor}>
          {props.label}
        </label>
      ) : (
        <div className="mv-set-label">{props.label}</div>
      )}
      {props.hint ? <p className="mv-set-hint mv-muted">{props.hint}</p> : null}
      {props.children}
    </div>
  );
}

// The kit has a segmented control too, but its style sheet would arrive with this chunk and
// restyle the whole window just as the dialog opens; this one is styled by the page's own sheet.
function Segmented(props: { label: string; value: string; options: { value: string; label: string }[]; onChange: (v: string) => void }) {
  const name = useId();
  return (
    <div className="mv-segmented" role="radiogroup" aria-label={props.label}>
      {props.options.map((o) => (
        <label key={o.value} className={o.value === props.value ? "mv-seg mv-seg-on" : "mv-seg"}>
          <input type="radio" name={name} value={o.value} checked={o.value === props.value} onChange={() => props.onChange(o.value)} />
          {o.label}
        </label>
      ))}
    </div>
  );
}

function General({ s }: { s: Settings }) {
  return (
    <>
      <Block label="Theme">
        <Segmented
          label="Theme"
          value={s.theme}
          options={[
            { value: "system", label: "System" },
            { value: "light", label: "Light" },
            { value: "dark", label: "Dark" },
          ]}
          onChange={(theme) => updateSettings({ theme })}
        />
      </Block>
      <Block label="Density">
        <Segmented
          label="Density"
          value={s.density}
          options={[
            { value: "compact", label: "Compact" },
            { value: "comfortable", label: "Comfortable" },
          ]}
          onChange={(density) => updateSettings({ density })}
        />
      </Block>
      <Block label="Reading pane">
        <Segmented
          label="Reading pane"
          value={s.reading_pane}
          options={[
            { value: "right", label: "Right" },
            { value: "bottom", label: "Bottom" },
            { value: "off", label: "Off" },
          ]}
          onChange={(reading_pane) => updateSettings({ reading_pane })}
        />
      </Block>
    </>
  );
}

function Mail({ s }: { s: Settings }) {
  const prefs = useStore(uiPrefs, (p) => p, shallow);
  const remoteId = useId();
  const windowId = useId();
  return (
    <>
      <Block
        label="Pictures and remote content"
        labelFor={remoteId}
        hint="Remote images can tell the sender when and where you read a message. Senders you allow from a message are always shown."
      >
        <select id={remoteId} className="mv-input" value={s.remote_content} onChange={(e) => updateSettings({ remote_content: e.target.value })}>
          <option value="block">Block, and ask per sender</option>
          <option value="allow_contacts">Allow from my contacts</option>
          <option value="allow_all">Always allow</option>
        </select>
      </Block>
      <Block label="Unified views">
        <label className="mv-check">
          <input type="checkbox" checked={prefs.unified_views} onChange={(e) => setUiPrefs({ unified_views: e.target.checked })} />
          Show All Inboxes, Flagged and Unread across accounts
        </label>
      </Block>
      <Block
        label="AI priority (preview)"
        hint="Shows the P0–P4 priority the server gives each message and links AI commentary to the message it is about. Needs a server that offers this feature."
      >
        <label className="mv-check">
          <input type="checkbox" checked={prefs.ai_priority} onChange={(e) => setUiPrefs({ ai_priority: e.target.checked })} />
          Show priority badges and commentary links
        </label>
      </Block>
      <Block
        label="Sync window"
        labelFor={windowId}
        hint="How much mail Morvane downloads and keeps in sync. Older mail stays on the server; search the server to find it."
      >
        <select
          id={windowId}
          className="mv-input"
          value={String(s.sync_window_days)}
          onChange={(e) => updateSettings({ sync_window_days: Number(e.target.value) })}
        >
          <option value="30">1 month</option>
          <option value="90">3 months</option>
          <option value="180">6 months</option>
          <option value="0">Everything</option>
        </select>
      </Block>
    </>
  );
}

function Storage({ s }: { s: Settings }) {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [moved, setMoved] = useState(false);
  const seq = useRef(0);
  const cacheId = useId();
  const folderId = useId();
  useEffect(() => {
    const mine = ++seq.current;
    getBackend()
      .sync_status()
      .then(
        (st) => mine === seq.current && setStatus(st),
        (e: unknown) => {
          if (mine !== seq.current) return;
          setStatus(null);
          showError(toAppError(e));
        },
      );
  }, [s.cache_budget_bytes, s.data_dir]);
  const change = async () => {
    let dir: string | null;
    try {
      dir = await chooseFolder(DATA_FOLDER_TITLE);
    } catch (e) {
      showError(toAppError(e));
      return;
    }
    if (!dir) return;
    // The toast only once the core has the new folder: a refused save moves nothing.
    if (await updateSettings({ data_dir: dir })) {
      setMoved(true);
      showToast("The data folder moves the next time Morvane starts.");
    }
  };
  const usage = status ? cacheUsage(status.cache_bytes, s.cache_budget_bytes) : null;
  return (
    <>
      <Block
        label="Data folder"
        labelFor={folderId}
        hint="Holds the message index, the content cache and local folders. It can be on another drive; a change applies the next time Morvane starts."
      >
        <div className="mv-set-row">
          <input id={folderId} className="mv-input mv-grow" readOnly value={s.data_dir ?? "Default location"} />
          <Button onClick={() => void change()}>Change…</Button>
        </div>
        {moved ? <p className="mv-set-hint" data-restart-note>Moves there the next time Morvane starts.</p> : null}
      </Block>
      <Block
        label="Content cache"
        labelFor={cacheId}
        hint="Message bodies and attachments kept on disk. Flagged mail, drafts, the outbox and local folders are never evicted."
      >
        <select
          id={cacheId}
          className="mv-input"
          value={budgetValue(s.cache_budget_bytes)}
          onChange={(e) => updateSettings({ cache_budget_bytes: e.target.value === "none" ? null : Number(e.target.value) })}
        >
          {budgetOptions(s.cache_budget_bytes).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        {usage ? (
          <div className="mv-usage" data-usage>
            <div className="mv-usage-bar" aria-hidden="true">
              <div className="mv-usage-fill" style={{ width: `${usage.percent}%` }} />
            </div>
            <span className="mv-muted">{usage.text}</span>
          </div>
        ) : null}
      </Block>
    </>
  );
}

function AccountRow({ a, first, last, order }: { a: Account; first: boolean; last: boolean; order: Account[] }) {
  const st = useStore(accountsState, (s) => s.status[a.id]);
  const line = accountStateLine(st);
  const move = (dir: -1 | 1) => {
    const ids = movedOrder(order, a.id, dir);
    if (ids) void reorderAccounts(ids);
  };
  const remove = async () => {
    if (!(await ask("Remove account", removeQuestion(a.email), "Remove", "Cancel").catch(() => false))) return;
    try {
      await getBackend().account_remove(a.id);
      accountsState.set((s) => ({ list: s.list.filter((x) => x.id !== a.id) }));
    } catch (e) {
      showError(toAppError(e));
    }
  };
  return (
    <li className="mv-account" data-account-row={a.id}>
      <div className="mv-grow">
        <div className="mv-account-name">{a.display_name || a.email}</div>
        <div className="mv-muted">{accountDetail(a)}</div>
        {/* Always there, so that a sync going on and off does not move what lies below the list. */}
        <div className={st?.state === "error" ? "mv-account-line mv-danger" : "mv-account-line mv-muted"}>
          {line ?? ""}
        </div>
      </div>
      <button type="button" className="mv-icon-btn" aria-label="Move up" title="Move up" disabled={first} onClick={() => move(-1)}>
        <ArrowUp size={16} aria-hidden />
      </button>
      <button type="button" className="mv-icon-btn" aria-label="Move down" title="Move down" disabled={last} onClick={() => move(1)}>
        <ArrowDown size={16} aria-hidden />
      </button>
      <Button onClick={() => void getBackend().sync_now(a.id).catch((e: unknown) => showError(toAppError(e)))}>Sync</Button>
      <Button onClick={() => void remove()}>Remove</Button>
    </li>
  );
}

interface AddAccountState {
  form: AccountForm;
  error: FormField | null;
  failure: string | null;
  busy: boolean;
}

/**
 * The add-account form's state and its submit, held by the dialog so that switching tabs
 * neither drops a running request nor lets it be sent twice.
 */
function useAddAccount(focus: (f: FormField) => void, firstAdded: () => void) {
  const [st, setSt] = useState<AddAccountState>({ form: EMPTY_FORM, error: null, failure: null, busy: false });
  const sending = useRef(false);
  const edit = (key: keyof AccountForm, value: string) =>
    setSt((s) => ({ ...s, form: { ...s.form, [key]: value }, error: s.error === key ? null : s.error }));
  const submit = async () => {
    if (sending.current) return;
    const form = st.form;
    const bad = formError(form);
    if (bad) {
      setSt((s) => ({ ...s, error: bad }));
      focus(bad);
      return;
    }
    sending.current = true;
    setSt((s) => ({ ...s, busy: true, failure: null }));
    try {
      const account = await getBackend().account_add(accountAddRequest(form));
      const first = accountsState.get().list.length === 0;
      accountsState.set((s) => ({ list: [...s.list, account] }));
      // The list moves to the new inbox, now or once the account's folders are listed.
      openInboxWhenListed(account.id);
      await loadFolders(account.id);
      setSt({ form: EMPTY_FORM, error: null, failure: null, busy: false });
      showToast(`Added ${account.email}`);
      // The first account: nothing else to set up here, so the mail behind takes over.
      if (first) firstAdded();
    } catch (err) {
      const ae = toAppError(err);
      setSt((s) => ({ ...s, busy: false, failure: ae.kind === "cancelled" ? null : ae.message }));
      showError(ae);
    } finally {
      sending.current = false;
    }
  };
  return { ...st, sending, edit, submit };
}

type AddAccountApi = ReturnType<typeof useAddAccount>;

function AddAccount({ api, focusFirst, fields }: { api: AddAccountApi; focusFirst: boolean; fields: FieldRefs }) {
  const { form, error, failure, busy } = api;
  const { email, password } = fields;
  const ids = { email: useId(), password: useId(), server: useId(), user: useId(), err: useId(), failure: useId() };
  useEffect(() => {
    if (focusFirst) email.current?.focus();
  }, [focusFirst, email]);
  const edit = (key: keyof AccountForm) => (e: { target: { value: string } }) => api.edit(key, e.target.value);
  const invalid = (f: FormField) => (error === f ? { "aria-invalid": true as const, "aria-describedby": ids.err } : {});
  return (
    <form
      className="mv-add-account"
      noValidate
      aria-busy={busy || undefined}
      onSubmit={(e: FormEvent) => {
        e.preventDefault();
        void api.submit();
      }}
    >
      <h3>Add an account</h3>
      <label htmlFor={ids.email} className="mv-set-label">
        Email address
      </label>
      <input
        ref={email}
        id={ids.email}
        className="mv-input"
        type="email"
        autoComplete="username"
        placeholder="name@example.com"
        value={form.email}
        onChange={edit("email")}
        {...invalid("email")}
      />
      {error === "email" ? (
        <p id={ids.err} className="mv-field-error">
          {FIELD_ERRORS.email}
        </p>
      ) : null}
      <label htmlFor={ids.password} className="mv-set-label">
        Password
      </label>
      <input
        ref={password}
        id={ids.password}
        className="mv-input"
        type="password"
        autoComplete="new-password"
        value={form.password}
        onChange={edit("password")}
        {...invalid("password")}
      />
      {error === "password" ? (
        <p id={ids.err} className="mv-field-error">
          {FIELD_ERRORS.password}
        </p>
      ) : null}
      <label htmlFor={ids.server} className="mv-set-label">
        Server (optional)
      </label>
      <p className="mv-set-hint mv-muted">Found automatically. If not, type the server name, e.g. mail.example.com</p>
      <input id={ids.server} className="mv-input" placeholder="mail.example.com" value={form.server_url} onChange={edit("server_url")} />
      <label htmlFor={ids.user} className="mv-set-label">
        Login name (optional)
      </label>
      <p className="mv-set-hint mv-muted">Only if it isn't the email address.</p>
      <input id={ids.user} className="mv-input" autoComplete="off" value={form.username} onChange={edit("username")} />
      <div className="mv-set-row">
        <button type="submit" className="mv-btn mv-btn-primary" disabled={busy} aria-describedby={failure ? ids.failure : undefined}>
          {busy ? (
            <>
              <Loader2 size={14} className="mv-spin" aria-hidden /> Connecting…
            </>
          ) : (
            "Add account"
          )}
        </button>
      </div>
      {failure ? (
        <p id={ids.failure} className="mv-field-error" role="alert" data-add-error>
          {failure}
        </p>
      ) : null}
    </form>
  );
}

interface FieldRefs {
  email: RefObject<HTMLInputElement | null>;
  password: RefObject<HTMLInputElement | null>;
}

function Accounts({ add, fields }: { add: AddAccountApi; fields: FieldRefs }) {
  const list = useStore(accountsState, (s) => s.list);
  const order = orderedAccounts(list);
  return (
    <>
      <ul className="mv-accounts" aria-label="Accounts">
        {order.map((a, i) => (
          <AccountRow key={a.id} a={a} first={i === 0} last={i === order.length - 1} order={order} />
        ))}
      </ul>
      <AddAccount api={add} fields={fields} focusFirst={list.length === 0} />
    </>
  );
}

function About() {
  const version = useStore(updateState, (s) => s.status?.current_version ?? null);
  return (
    <>
      <Block label="Morvane" hint={MAKER_CREDIT}>
        <div className="mv-set-row">
          <span>Version {version ?? "…"}</span>
          <Button onClick={() => uiState.set({ dialog: "about" })}>Versions and licences…</Button>
        </div>
      </Block>
      <Block
        label="Updates"
        hint="Morvane checks for updates when it starts and every 6 hours, downloads them in the background and asks before restarting. An update you don't restart for is installed when you quit Morvane."
      >
        <UpdateSection />
      </Block>
    </>
  );
}

function Tabs({ tab, setTab, panelId }: { tab: Tab; setTab: (t: Tab) => void; panelId: string }) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKey = (e: KeyboardEvent) => {
    const i = TABS.indexOf(tab);
    const to =
      e.key === "ArrowDown" || e.key === "ArrowRight"
        ? (i + 1) % TABS.length
        : e.key === "ArrowUp" || e.key === "ArrowLeft"
          ? (i + TABS.length - 1) % TABS.length
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? TABS.length - 1
              : -1;
    if (to < 0) return;
    e.preventDefault();
    setTab(TABS[to]);
    refs.current[to]?.focus();
  };
  return (
    <div className="mv-set-tabs" role="tablist" aria-orientation="vertical" aria-label="Settings" onKeyDown={onKey}>
      {TABS.map((t, i) => (
        <button
          key={t}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="tab"
          id={`${panelId}-${t}`}
          aria-selected={t === tab}
          aria-controls={panelId}
          tabIndex={t === tab ? 0 : -1}
          className={t === tab ? "mv-set-tab mv-set-tab-on" : "mv-set-tab"}
          onClick={() => setTab(t)}
        >
          {t}
        </button>
      ))}
    </div>
  );
}

export function SettingsDialog({ close: closeDialog }: { close: () => void }) {
  const settings = useStore(settingsState, (s) => s.settings);
  const [tab, setTab] = useState<Tab>(() => settingsOpening.get().tab ?? "General");
  useEffect(() => {
    settingsOpening.set({ tab: null });
  }, []);
  const panelId = useId();
  const fields: FieldRefs = { email: useRef<HTMLInputElement>(null), password: useRef<HTMLInputElement>(null) };
  const add = useAddAccount((f) => fields[f].current?.focus(), closeDialog);
  useEffect(() => {
    // The open-time measurement: the frame after the dialog's first tab is committed.
    if (settings) requestAnimationFrame(() => performance.mark("morvane:settings-painted"));
  }, [settings != null]);
  if (!settings) return null;
  // A running account_add is not abandoned by Escape or a press on the backdrop.
  const close = () => {
    if (!add.sending.current) closeDialog();
  };
  return (
    <DialogFrame title="Settings" onClose={close} width={680}>
      <div className="mv-settings">
        <Tabs tab={tab} setTab={setTab} panelId={panelId} />
        <div className="mv-set-panel" role="tabpanel" id={panelId} aria-labelledby={`${panelId}-${tab}`}>
          {tab === "General" ? (
            <General s={settings} />
          ) : tab === "Mail" ? (
            <Mail s={settings} />
          ) : tab === "Storage" ? (
            <Storage s={settings} />
          ) : tab === "Accounts" ? (
            <Accounts add={add} fields={fields} />
          ) : (
            <About />
          )}
        </div>
      </div>
    </DialogFrame>
  );
}

export default SettingsDialog;
