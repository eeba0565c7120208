// Every unit test file starts its clock at the suites' fixed instant (test/harness/clock.mjs).
import { startClockAt } from "../../src/demo/clock.js";
import { TEST_NOW } from "../harness/clock.mjs";

startClockAt(globalThis, TEST_NOW);
