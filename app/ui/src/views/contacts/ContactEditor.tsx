// The contact editor: a new contact or changes to one, kept as a draft while unsaved.
import { useRef, useState } from "react";
import { Button, Dialog, Icon, IconButton, inputClass } from "../../kit/kit";
import { contactCreate, contactDelete, contactUpdate, draftDelete, newDraftKey, toAppError, type PimDraftRecord } from "../../pim/api/pim";
import { FolderSelect } from "../../pim/support/PimSupport";
import { useDraftAutosave } from "../../pim/support/drafts";
import { setPrefs } from "../../pim/support/prefs";
import type { Source } from "../../pim/support/sources";
import { formatInZone, systemZone } from "../../pim/tz";
import type { PimAddress, PimContact, PimContactForm, PimPhone } from "../../pim/types";
import { Avatar } from "./Avatar";
import {
  ADDRESS_KINDS,
  MAX_ADDRESSES,
  MAX_EMAILS,
  PHONE_KINDS,
  blankForm,
  cleanForm,
  composedName,
  formError,
  formOf,
  nextAddress,
  nextPhone,
} from "./model";

const NAME_PARTS = ["prefix", "first_name", "middle_name", "last_name", "suffix", "company"] as const;

/** A change to the form; the display name follows the name parts until it is typed into. */
export function applyChange(form: PimContactForm, patch: Partial<PimContactForm>, follow: boolean): PimContactForm {
  const next = { ...form, ...patch };
  if (follow && NAME_PARTS.some((k) => k in patch)) next.display_name = composedName(next);
  return next;
}

interface DraftData {
  form?: PimContactForm;
  folder_key?: string | null;
  contact?: PimContact | null;
}

export function ContactEditor(props: {
  contact: PimContact | null;
  draft: PimDraftRecord | null;
  sources: Source[];
  defaultFolder: string | null;
  /** The saved contact, "deleted", or null; and the toast's text. */
  onClose: (saved: PimContact | "deleted" | null, text?: string) => void;
}) {
  const { contact, draft } = props;
  const restored = (draft?.data as DraftData | null) ?? null;
  const start = useRef<PimContactForm>(restored?.form ?? (contact ? formOf(contact) : blankForm())).current;
  const ownFolder = useRef<string | null>(restored?.folder_key ?? contact?.folder_key ?? null).current;
  const key = useRef(draft?.key ?? (contact ? `contact:${contact.id}` : newDraftKey("contact"))).current;
  const [form, setForm] = useState(start);
  // Until the user picks a book, the default applies, also when it is only known after the editor opened.
  const [picked, setPicked] = useState<string | null | undefined>(undefined);
  const startFolder = ownFolder ?? props.defaultFolder;
  const folder = picked === undefined ? startFolder : picked;
  const [follow, setFollow] = useState(() => start.display_name === composedName(start));
  const [notice, setNotice] = useState(!!draft);
  const [conflict, setConflict] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const baseRev = draft?.base_rev ?? contact?.rev ?? null;
  const dirty = JSON.stringify(form) !== JSON.stringify(start) || folder !== startFolder;
  const autosave = useDraftAutosave(
    { key, kind: "contact", item_id: contact?.id ?? null, base_rev: baseRev, folder_key: folder, scope: null },
    { form, folder_key: folder, contact } satisfies DraftData,
    dirty,
  );

  const change = (patch: Partial<PimContactForm>) => setForm((f) => applyChange(f, patch, follow));
  const setEmail = (i: number, v: string) => change({ emails: form.emails.map((e, j) => (j === i ? v : e)) });
  const setPhone = (i: number, p: Partial<PimPhone>) => change({ phones: form.phones.map((x, j) => (j === i ? { ...x, ...p } : x)) });
  const setAddress = (i: number, a: Partial<PimAddress>) =>
    change({ addresses: form.addresses.map((x, j) => (j === i ? { ...x, ...a } : x)) });

  async function save(checkRev: boolean) {
    const cleaned = cleanForm(form);
    const problem = formError(cleaned, folder);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const saved = contact
        ? await contactUpdate({ id: contact.id, contact: cleaned, base_rev: checkRev ? baseRev : null, folder_key: folder!, original: contact })
        : await contactCreate(folder!, cleaned);
      await autosave.finish();
      setPrefs({ lastContactFolder: folder });
      props.onClose(saved, contact ? "Contact saved" : "Contact created");
    } catch (e) {
      const err = toAppError(e);
      setBusy(false);
      if (err.kind === "conflict") {
        setConflict(true);
        await autosave.flush();
      } else setError(err.message);
    }
  }

  async function remove() {
    if (!contact) return;
    setBusy(true);
    try {
      await contactDelete(contact.id);
      await autosave.finish();
      props.onClose("deleted", "Contact deleted");
    } catch (e) {
      setBusy(false);
      setError(toAppError(e).message);
    }
  }

  async function discard() {
    await autosave.finish();
    props.onClose(null);
  }

  async function close() {
    await autosave.flush();
    props.onClose(null);
  }

  const savedAt = autosave.savedAt;
  const zone = systemZone();
  const usedKinds = (i: number) => new Set(form.phones.filter((_, j) => j !== i).map((p) => p.kind));

  return (
    <Dialog
      title={contact ? "Edit contact" : "New contact"}
      width={720}
      onClose={() => void close()}
      footer={
        <>
          <span className="ct-editor-status" role="status">
            {savedAt ? `Draft saved ${formatInZone(Date.parse(savedAt), zone, { hour: "numeric", minute: "2-digit", second: "2-digit" })}` : dirty ? "Unsaved changes" : ""}
          </span>
          {contact ? (
            <Button kind="danger" disabled={busy} onClick={() => void remove()}>
              Delete
            </Button>
          ) : null}
          <Button disabled={busy} onClick={() => void discard()}>
            Discard
          </Button>
          <Button kind="primary" disabled={busy} onClick={() => void save(true)}>
            Save
          </Button>
        </>
      }
    >
      <div className="ct-editor">
        {notice && draft ? (
          <p className="ct-editor-bar" role="status">
            Restored unsaved changes from{" "}
            {formatInZone(Date.parse(draft.updated_at), zone, { dateStyle: "medium", timeStyle: "short" })}.{" "}
            <button
              type="button"
              className="ct-link"
              onClick={() => {
                setForm(contact ? formOf(contact) : blankForm());
                setNotice(false);
                void draftDelete(key).catch(() => undefined);
              }}
            >
              Discard them
            </button>
          </p>
        ) : null}
        {conflict ? (
          <p className="ct-editor-bar ct-warning" role="alert">
            This contact was changed elsewhere since you opened it. Your version is kept as a draft.{" "}
            <Button onClick={() => void save(false)}>Keep mine</Button> <Button onClick={() => void discard()}>Take theirs</Button>
          </p>
        ) : null}
        {error ? (
          <p className="ct-error" role="alert">
            <Icon name="warn" /> {error}
          </p>
        ) : null}
        <div className="ct-editor-head">
          <Avatar contact={form} size={80} />
          <div className="ct-grid">
            <TextField label="First name" value={form.first_name} onChange={(v) => change({ first_name: v })} autoFocus />
            <TextField label="Last name" value={form.last_name} onChange={(v) => change({ last_name: v })} />
            <TextField
              label="Display name"
              value={form.display_name}
              onChange={(v) => {
                setFollow(false);
                setForm((f) => ({ ...f, display_name: v }));
              }}
            />
            <TextField label="Nickname" value={form.nickname} onChange={(v) => change({ nickname: v })} />
          </div>
        </div>
        <div className="ct-grid">
          <FolderSelect sources={props.sources} value={folder} onChange={(v) => setPicked(v || null)} label="Address book" />
          <TextField label="Company" value={form.company} onChange={(v) => change({ company: v })} />
          <TextField label="Job title" value={form.job_title} onChange={(v) => change({ job_title: v })} />
          <TextField label="Department" value={form.department} onChange={(v) => change({ department: v })} />
        </div>

        <fieldset className="ct-group">
          <legend>Email</legend>
          {form.emails.map((e, i) => (
            <div key={i} className="ct-line">
              <TextField label={`Email ${i + 1}`} value={e} onChange={(v) => setEmail(i, v)} type="email" />
              <IconButton icon="x" label={`Remove email ${i + 1}`} onClick={() => change({ emails: form.emails.filter((_, j) => j !== i) })} />
            </div>
          ))}
          {form.emails.length < MAX_EMAILS ? (
            <Button kind="subtle" icon="plus" onClick={() => change({ emails: [...form.emails, ""] })}>
              Add email
            </Button>
          ) : (
            <p className="ct-muted">ActiveSync stores up to three email addresses.</p>
          )}
        </fieldset>

        <fieldset className="ct-group">
          <legend>Phone</legend>
          {form.phones.map((p, i) => (
            <div key={i} className="ct-line">
              <label className="pk-field">
                <span className="pk-field-label">{`Phone ${i + 1} type`}</span>
                <select className={inputClass} value={p.kind} onChange={(e) => setPhone(i, { kind: e.target.value })}>
                  {PHONE_KINDS.map(([k, label]) => (
                    <option key={k} value={k} disabled={usedKinds(i).has(k)}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              <TextField label={`Phone ${i + 1}`} value={p.number} onChange={(v) => setPhone(i, { number: v })} type="tel" />
              <IconButton icon="x" label={`Remove phone ${i + 1}`} onClick={() => change({ phones: form.phones.filter((_, j) => j !== i) })} />
            </div>
          ))}
          <Button kind="subtle" icon="plus" onClick={() => change({ phones: [...form.phones, nextPhone(form.phones)] })}>
            Add phone
          </Button>
        </fieldset>

        <fieldset className="ct-group">
          <legend>Address</legend>
          {form.addresses.map((a, i) => (
            <div key={i} className="ct-address">
              <div className="ct-line">
                <label className="pk-field">
                  <span className="pk-field-label">{`Address ${i + 1} type`}</span>
                  <select className={inputClass} value={a.kind} onChange={(e) => setAddress(i, { kind: e.target.value })}>
                    {ADDRESS_KINDS.map(([k, label]) => (
                      <option key={k} value={k}>
                        {label}
                      </option>
                    ))}
                  </select>
                </label>
                <IconButton
                  icon="x"
                  label={`Remove address ${i + 1}`}
                  onClick={() => change({ addresses: form.addresses.filter((_, j) => j !== i) })}
                />
              </div>
              <textarea className={inputClass} placeholder="Street" aria-label="Street" value={a.street} onChange={(e) => setAddress(i, { street: e.target.value })} />
              <div className="ct-line">
                {(
                  [
                    ["city", "City"],
                    ["region", "State"],
                    ["postal_code", "ZIP"],
                    ["country", "Country"],
                  ] as const
                ).map(([k, label]) => (
                  <input
                    key={k}
                    className={inputClass}
                    placeholder={label}
                    aria-label={label}
                    value={a[k]}
                    onChange={(e) => setAddress(i, { [k]: e.target.value })}
                  />
                ))}
              </div>
            </div>
          ))}
          {form.addresses.length < MAX_ADDRESSES ? (
            <Button kind="subtle" icon="plus" onClick={() => change({ addresses: [...form.addresses, nextAddress(form.addresses)] })}>
              Add address
            </Button>
          ) : null}
        </fieldset>

        <div className="ct-grid">
          <TextField label="Birthday" type="date" value={form.birthday ?? ""} onChange={(v) => change({ birthday: v || null })} />
          <TextField label="Anniversary" type="date" value={form.anniversary ?? ""} onChange={(v) => change({ anniversary: v || null })} />
          <TextField label="Website" value={form.website} onChange={(v) => change({ website: v })} />
        </div>
        <label className="pk-field">
          <span className="pk-field-label">Notes</span>
          <textarea className={inputClass} value={form.notes} onChange={(e) => change({ notes: e.target.value })} rows={4} />
        </label>
      </div>
    </Dialog>
  );
}

function TextField(props: { label: string; value: string; onChange: (v: string) => void; type?: string; autoFocus?: boolean }) {
  return (
    <label className="pk-field">
      <span className="pk-field-label">{props.label}</span>
      <input
        className={inputClass}
        type={props.type ?? "text"}
        value={props.value}
        data-autofocus={props.autoFocus || undefined}
        onChange={(e) => props.onChange(e.target.value)}
      />
    </label>
  );
}
