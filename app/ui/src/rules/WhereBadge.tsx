// The badge that tells where a rule runs, and the one of a rule paused by the vacation responder.
import { PLACEMENT_BADGES } from "./describe";
import { badgeMode } from "./editorModel";
import type { Placement, RuleWhere } from "./types";

export function PlacementBadge({ mode, reason }: { mode: Placement; reason: string }) {
  const look = PLACEMENT_BADGES[mode] ?? { label: mode, tooltip: mode };
  return (
    <span className="rl-badge" data-mode={mode} title={reason ? `${look.tooltip}. ${reason}` : look.tooltip}>
      {look.label}
    </span>
  );
}

export function PausedBadge({ conflict }: { conflict: string }) {
  return (
    <span className="rl-badge" data-mode="vacation" title={conflict}>
      Paused: vacation
    </span>
  );
}

/**
 * A rule's placement: "…" without one; `which` "run" and "new" pick that mode, "auto" the run-now
 * mode when new mail is off. Only the list ("auto") adds the paused badge.
 */
export function WhereBadge({ where, which = "auto" }: { where: RuleWhere | null | undefined; which?: "auto" | "new" | "run" }) {
  if (!where) return <span className="rl-subtle">…</span>;
  const shown = which === "new" ? { mode: where.mode, reason: where.reason } : badgeMode(where, which === "run");
  return (
    <span className="rl-detail-line">
      <PlacementBadge mode={shown.mode} reason={shown.reason} />
      {which === "auto" && where.conflict ? <PausedBadge conflict={where.conflict} /> : null}
    </span>
  );
}
