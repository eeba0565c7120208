// The contacts print dialog and its two documents: full cards, and a phone list of the contacts
// in view (at most 20,000, read in pages of 500).
import { useState } from "react";
import { inputClass } from "../../kit/kit";
import { contactsPage } from "../../pim/api/pim";
import type { PimContact } from "../../pim/types";
import { PrintDialog, type PimDocument } from "../../print/PrintDialog";
import { addressLabel, formatBirthday, phoneLabel, plural } from "./model";

export const PHONE_LIST_MAX = 20_000;
export const PHONE_LIST_PAGE = 500;

export type ContactsPrintStyle = "card" | "list";

/** The dialog's note for a style. */
export function printNote(style: ContactsPrintStyle, selected: readonly PimContact[], inView: number, searching: boolean): string {
  if (style === "card") {
    if (selected.length === 0) return "Select a contact first.";
    if (selected.length === 1) return `Full details of ${selected[0].display_name}.`;
    return `Full details of ${selected.length} selected contacts.`;
  }
  const n = Math.min(inView, PHONE_LIST_MAX);
  return `Name, company, email and phone for ${plural(n, "contact")}${searching ? " matching the search" : ""}.`;
}

/** The contacts in view for the phone list, at most 20,000, in pages of 500. */
export async function loadPhoneList(folderKeys: string[], query: string | null, fetch = contactsPage): Promise<PimContact[]> {
  const out: PimContact[] = [];
  for (let offset = 0; offset < PHONE_LIST_MAX; offset += PHONE_LIST_PAGE) {
    const limit = Math.min(PHONE_LIST_PAGE, PHONE_LIST_MAX - offset);
    const page = await fetch({ folder_keys: folderKeys, query, offset, limit });
    out.push(...page.items);
    if (page.items.length < limit || offset + limit >= page.total) break;
  }
  return out.slice(0, PHONE_LIST_MAX);
}

export function ContactsPrintDialog(props: {
  selected: PimContact[];
  folderKeys: string[];
  search: string;
  total: number;
  onClose: () => void;
}) {
  const [style, setStyle] = useState<ContactsPrintStyle>(props.selected.length ? "card" : "list");

  async function prepare(): Promise<PimDocument> {
    if (style === "card") {
      const list = props.selected;
      return { content: <ContactCards contacts={list} />, title: list.length === 1 ? list[0].display_name : "Contacts" };
    }
    const list = await loadPhoneList(props.folderKeys, props.search || null);
    return { content: <PhoneList contacts={list} search={props.search} />, title: "Contacts" };
  }

  const cards = props.selected.length > 1 ? `Cards (${props.selected.length})` : "Card";
  return (
    <PrintDialog
      title="Print contacts"
      width={440}
      ready={style !== "card" || props.selected.length > 0}
      prepare={prepare}
      onClose={props.onClose}
    >
      <label className="pk-field">
        <span className="pk-field-label">Print style</span>
        <select className={inputClass} value={style} onChange={(e) => setStyle(e.target.value as ContactsPrintStyle)}>
          <option value="card">{cards}</option>
          <option value="list">Phone list</option>
        </select>
      </label>
      <p>{printNote(style, props.selected, props.total, !!props.search)}</p>
    </PrintDialog>
  );
}

export function ContactCards({ contacts }: { contacts: PimContact[] }) {
  return (
    <>
      {contacts.map((c) => {
        const work = [c.job_title, c.department, c.company].filter(Boolean).join(" · ");
        return (
          <section key={c.id} className="no-break pim-print-card">
            {c.photo ? <img className="pim-print-photo" src={c.photo} alt="" /> : null}
            <h1>{c.display_name}</h1>
            {work ? <p>{work}</p> : null}
            <table className="pim-print-plain">
              <tbody>
                {c.emails.map((e) => (
                  <tr key={`e:${e}`}>
                    <th>Email</th>
                    <td>{e}</td>
                  </tr>
                ))}
                {c.phones.map((p, i) => (
                  <tr key={`p:${i}`}>
                    <th>{phoneLabel(p.kind)}</th>
                    <td>{p.number}</td>
                  </tr>
                ))}
                {c.addresses.map((a, i) => (
                  <tr key={`a:${i}`}>
                    <th>{addressLabel(a.kind).replace(/ address$/, "")}</th>
                    <td>
                      {[a.street, [a.city, a.region, a.postal_code].filter(Boolean).join(" "), a.country]
                        .filter(Boolean)
                        .map((line, j) => (
                          <div key={j}>{line}</div>
                        ))}
                    </td>
                  </tr>
                ))}
                {c.birthday ? (
                  <tr>
                    <th>Birthday</th>
                    <td>{formatBirthday(c.birthday)}</td>
                  </tr>
                ) : null}
                {c.website ? (
                  <tr>
                    <th>Website</th>
                    <td>{c.website}</td>
                  </tr>
                ) : null}
              </tbody>
            </table>
            {c.notes ? <p className="pim-print-notes">{c.notes}</p> : null}
          </section>
        );
      })}
    </>
  );
}

export function PhoneList({ contacts, search }: { contacts: PimContact[]; search: string }) {
  return (
    <>
      <h1>{search ? `Contacts matching "${search}"` : "Contacts"}</h1>
      <table className="pim-print-phones">
        <colgroup>
          <col style={{ width: "30%" }} />
          <col style={{ width: "20%" }} />
          <col style={{ width: "28%" }} />
          <col />
        </colgroup>
        <thead>
          <tr>
            <th>Name</th>
            <th>Company</th>
            <th>Email</th>
            <th>Phone</th>
          </tr>
        </thead>
        <tbody>
          {contacts.map((c) => (
            <tr key={c.id} className="no-break">
              <td>{c.file_as || c.display_name}</td>
              <td>{c.company}</td>
              <td className="pim-print-email">{c.emails[0] ?? ""}</td>
              <td>
                {c.phones.slice(0, 2).map((p, i) => (
                  <div key={i}>
                    {p.number} <span className="pim-print-kind">({phoneLabel(p.kind)})</span>
                  </div>
                ))}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}
