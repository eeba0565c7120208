// The benchmark page: the pieces under measurement, exposed to the driver (bench/run.mjs).
import { createBatcher } from "../src/backend/batching";
import { resetBackend, setBackend } from "../src/backend/holder";
import { createWorkerBackend } from "../src/demo/workerBackend";
import { benchTreeRender } from "./tree";
import * as list from "./list";
import { emojifyHtml } from "../src/emoji/emoji";
import { buildDisplayDocument, displayDocumentOfTree } from "../src/reader/displayDocument";
import * as compose from "./compose";
import * as contacts from "./contacts";
import * as drag from "./drag";
import * as rules from "./rules";
import * as transfers from "./transfersPanel";

(window as unknown as { __bench: unknown }).__bench = { createWorkerBackend, createBatcher, setBackend, resetBackend, benchTreeRender, list, emojifyHtml, buildDisplayDocument, displayDocumentOfTree, compose, contacts, drag, rules, transfers };
document.getElementById("root")!.textContent = "ready";
