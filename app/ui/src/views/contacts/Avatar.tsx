// A contact's picture: the photo when it has one, else its initials on a colour of its own.
import type { PimContact } from "../../pim/types";
import { contactColour, contactInitials } from "./model";

export function Avatar({ contact, size }: { contact: Pick<PimContact, "display_name" | "emails" | "photo">; size: number }) {
  if (contact.photo) return <img className="ct-avatar" src={contact.photo} alt="" width={size} height={size} />;
  return (
    <span
      className="ct-avatar"
      aria-hidden="true"
      style={{ width: size, height: size, background: contactColour(contact), fontSize: Math.round(size * 0.38) }}
    >
      {contactInitials(contact)}
    </span>
  );
}
