// The sender's circle: a colour from the address, the initials, and the photo once it loaded.
import { useEffect, useState } from "react";
import type { Addr } from "../backend/types";
import { isDesktop } from "../backend/holder";
import { avatarColour, avatarInitials, photoFailedRecently, photoUrl, recordPhotoFailure } from "./avatar";

export function Avatar({ address, size }: { address: Addr; size: number }) {
  const email = address.email ?? "";
  const wantPhoto = isDesktop() && email.includes("@") && !photoFailedRecently(email);
  const [loaded, setLoaded] = useState(false);
  useEffect(() => setLoaded(false), [email]);
  return (
    <span
      className="mv-avatar"
      aria-hidden="true"
      style={{ width: size, height: size, background: avatarColour(email), fontSize: Math.round(size * 0.36) }}
    >
      {avatarInitials(address.name, email)}
      {wantPhoto ? (
        <img
          key={email}
          className="mv-avatar-photo"
          alt=""
          src={photoUrl(email)}
          draggable={false}
          style={loaded ? undefined : { display: "none" }}
          onLoad={() => setLoaded(true)}
          onError={() => {
            recordPhotoFailure(email);
            setLoaded(false);
          }}
        />
      ) : null}
    </span>
  );
}
