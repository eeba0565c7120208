// The rules module's panels, loaded on first use: the rule panels and those joined from the
// transfers side, shown by the main window's panel host.
import { hasBridge } from "../platform";
import { showToast } from "../main/actions";
import { useEffect } from "react";
import { createIpcRulesApi, type RulesApi, type RulesPanelProps } from "./api";
import { createDemoRulesApi } from "./demo/service";
import { extraDemoHandlers, extraPanels } from "./halves";
import { RulesEditor } from "./RulesEditor";

export { RulesEditor } from "./RulesEditor";
export { RuleWizard } from "./RuleWizard";
export { FolderPicker } from "./FolderPicker";
export { RunRulesDialog } from "./RunRulesDialog";
export { AuditLogDialog } from "./AuditLogDialog";
export { VacationBanner, VacationSaveDialog } from "./Vacation";
export { WhereBadge } from "./WhereBadge";

/** The page's one rules interface: the core's inside the application, else the demo service. */
export function makeRulesApi(): RulesApi {
  if (hasBridge()) return createIpcRulesApi();
  const demo = createDemoRulesApi(...extraDemoHandlers);
  (window as unknown as { __rulesDemo: unknown }).__rulesDemo = {
    api: demo,
    get jobs() {
      return demo.own.get("jobs");
    },
  };
  return demo;
}

/** A request no installed panel shows ends at once; a refusal keeps its message as a toast. */
function Unhandled(props: RulesPanelProps) {
  const { request, close } = props;
  useEffect(() => {
    if (request.kind === "refused") showToast(request.message, "error");
    close();
  }, [request, close]);
  return null;
}

export function RulesPanels(props: RulesPanelProps) {
  const { request } = props;
  if (request.kind === "rules")
    return <RulesEditor key={`${request.accountId}:${request.view ?? ""}`} api={props.api} accountId={request.accountId} initialView={request.view ?? null} onClose={props.close} />;
  const Panel = extraPanels[request.kind];
  return Panel ? <Panel {...props} /> : <Unhandled {...props} />;
}
