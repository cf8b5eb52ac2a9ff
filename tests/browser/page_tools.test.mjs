// The page's own tools: its icon, the search in the scrollback, OSC 52
// copying to the browser's clipboard (and never reading it), the picker's
// labels (number, name, title, idle time), and the session-limit panel,
// whose list is labelled alike, which scrolls, and whose cancel goes back
// to the session the tab showed.
//
//   node --test tests/browser/     (after a release build and ./dev's npm ci)
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, startConsole, typeLine, waitAttached, waitForLine } from "./harness.mjs";

let web;
let browser;
let page;

before(async () => {
  web = await startConsole({ settings: ["TIRN_TERMINAL_MAX_SESSIONS=2"] });
  browser = await launchBrowser();
  await browser.defaultBrowserContext().overridePermissions(web.origin, [
    "clipboard-read",
    "clipboard-write",
    "clipboard-sanitized-write",
  ]);
  page = await openPage(browser, web.url);
});

after(async () => {
  await browser?.close();
  await web?.stop();
});

test("the page has an icon of its own", async () => {
  const href = await page.$eval('link[rel="icon"]', (l) => l.href);
  const res = await fetch(href);
  assert.equal(res.status, 200);
  assert.match(res.headers.get("content-type"), /^image\/svg\+xml/);
  assert.match(await res.text(), /^<svg /);
});

test("Ctrl-Shift-F finds text in the scrollback", async () => {
  await typeLine(page, "for i in $(seq 1 200); do echo needle-$i; done; echo done-printing");
  await waitForLine(page, "done-printing");
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.down("Control");
  await page.keyboard.down("Shift");
  await page.keyboard.press("KeyF");
  await page.keyboard.up("Shift");
  await page.keyboard.up("Control");
  await page.waitForSelector("#search:not([hidden]) #search-text", { timeout: 5000 });
  assert.equal(await page.evaluate(() => document.activeElement.id), "search-text");
  await page.keyboard.type("needle-17");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.tirnConsole.term.getSelection() === "needle-17", { timeout: 5000 });
  // The match is in the scrollback, far above the screen.
  const row = await page.evaluate(() => window.tirnConsole.term.getSelectionPosition().start.y);
  assert.ok(row < (await page.evaluate(() => window.tirnConsole.term.buffer.active.baseY)), row);
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#search", (e) => e.hidden), true);
});

test("OSC 52 copies to the browser's clipboard and never reads it", async () => {
  await typeLine(page, "printf '\\033]52;c;%s\\a' \"$(printf 'copied-%s' 42 | base64)\"; echo sent-copy");
  await waitForLine(page, "sent-copy");
  await page.waitForFunction(() => window.tirnConsole.copies() === 1, { timeout: 5000 });
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === "copied-42", {
    timeout: 5000,
    polling: 50,
  });
  // A request to read it gets no answer: nothing arrives as input.
  await typeLine(page, "printf '\\033]52;c;?\\a'; read -t 1 -r got; echo \"answer=[$got]\"");
  await waitForLine(page, "answer=[]");
  assert.equal(await clipboard(), "copied-42");
});

// The labels show the number, the name and the title as ls has them,
// never a session id or a process id.
function assertLabel(label, number, name) {
  assert.match(label, new RegExp(`^${number} ${name}: work title \\(idle \\d+s\\)$`));
  assert.doesNotMatch(label, /t-[0-9a-f]{16}|pid/);
}

test("the picker and the session-limit panel label sessions as ls does; cancel goes back", async () => {
  const made = web.devhost(["new", "-d", "-s", "named", "-n", "work title"]);
  assert.equal(made.status, 0, made.stderr);
  const number = made.stdout.trim();
  const shown = await waitAttached(page);
  await page.focus("#sessions");
  await page.waitForFunction(() => [...document.querySelectorAll("#sessions option")].some((o) => /named/.test(o.text)), {
    timeout: 20000,
  });
  const label = await page.$$eval("#sessions option", (os) => os.map((o) => o.text).find((t) => /named/.test(t)));
  assertLabel(label, number, "named");

  // Two sessions are open, the limit: a new one is refused.
  await page.select("#sessions", "");
  await page.waitForSelector("#full:not([hidden]) #full-sessions li", { timeout: 20000 });
  const offered = await page.$$eval("#full-sessions li", (ls) => ls.map((l) => l.textContent));
  assertLabel(offered.find((t) => /named/.test(t)).replace(/^end/, ""), number, "named");
  assert.equal(await page.$eval("#full", (e) => getComputedStyle(e).overflowY), "auto");
  await page.click("#full-cancel");
  assert.equal(await waitAttached(page), shown);
  await page.waitForFunction(() => /^connected/.test(document.getElementById("status").textContent), { timeout: 20000 });
  assert.equal(await page.$eval("#status", (e) => e.classList.contains("trouble")), false);
});
