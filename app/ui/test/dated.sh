#!/usr/bin/env bash
# Runs the front-end tests whose data depends on today (the demo generates its calendar around
# the current day) with every clock started at the instant given: dated.sh INSTANT. CTest runs it
# over a table of dates (CMakeLists.txt here).
set -euo pipefail
cd "$(dirname "$0")/.."
export MORVANE_TEST_NOW="${1:?usage: dated.sh INSTANT}"
# The calendar, contacts and demo units, and the date formats of the message list.
node_modules/.bin/vitest run --reporter=dot test/unit/pim test/unit/calendar test/unit/contacts \
  test/unit/demo.test.ts test/unit/demo-clock.test.ts test/unit/reader-format.test.ts
# The browser cases that walk the calendar and People on the demo's generated data (those that
# pin a clock of their own are left to the main run).
node --test --test-concurrency=2 --test-reporter=dot test/browser/a11y.test.mjs test/browser/pim.test.mjs \
  test/browser/contacts.test.mjs test/browser/layout.test.mjs test/browser/mainwin.test.mjs \
  test/browser/import-dialog.test.mjs test/browser/print.test.mjs
