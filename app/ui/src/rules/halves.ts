// The panels and demo commands of the transfers and local folders, joined to the rules module here.
import type { ComponentType } from "react";
import type { RulesPanelProps } from "./api";
import type { DemoHandlers } from "./demo/handlers";
import { transferDemoHandlers } from "./transfers/demo";
import { transferPanels } from "./transfers/panels";

export const extraPanels: Partial<Record<string, ComponentType<RulesPanelProps>>> = transferPanels;
export const extraDemoHandlers: DemoHandlers[] = [transferDemoHandlers];
