// The web console's sessions as a person meets them: a new one is the
// user's login shell, at home, in the directory where tirn-devhost web ran;
// at the plugin's session limit a new tab is offered to end a session and
// then gets its own; the picker's "end session" ends the tab's session.
//
//   node --test tests/browser/     (after a release build and ./dev's npm ci)
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, startConsole, typeLine, waitAttached, waitForLine, waitForText } from "./harness.mjs";

const LIMIT = 2;

let web;
let browser;
let work;
const tabs = [];

before(async () => {
  work = mkdtempSync(path.join(tmpdir(), "tirn-web-work-"));
  web = await startConsole({ settings: [`TIRN_TERMINAL_MAX_SESSIONS=${LIMIT}`], cwd: work });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await web?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openTab() {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 560 });
  page.on("dialog", (d) => d.accept());
  // The printed URL works once; the next tabs get fresh links, as
  // tirn-devhost web --link gives them.
  await page.goto(tabs.length === 0 ? web.url : await web.newLink());
  tabs.push(page);
  return page;
}

const sessionOf = (page) => page.evaluate(() => sessionStorage.getItem("tirn.session"));

test("a new session is the user's login shell, at home, where tirn-devhost web ran", async () => {
  const page = await openTab();
  await waitAttached(page);
  await typeLine(page, 'echo "home=$HOME dir=$(pwd)"; case $0 in -*) echo login-shell;; esac');
  await waitForLine(page, `home=${web.home} dir=${work}`);
  await waitForLine(page, "login-shell");
});

test("at the session limit a tab offers to end a session, and then opens its own", async () => {
  const second = await openTab();
  const kept = await waitAttached(second);
  const third = await openTab();
  await third.waitForSelector("#full:not([hidden]) #full-sessions button", { timeout: 20000 });
  const offered = await third.$$eval("#full-sessions button", (bs) => bs.map((b) => b.dataset.session));
  assert.equal(offered.length, LIMIT);
  assert.ok(offered.includes(kept), offered);
  assert.match(await third.$eval("#full-text", (e) => e.textContent), /End a session to make room/);
  await third.click(`#full-sessions button[data-session="${kept}"]`);
  const own = await waitAttached(third);
  assert.ok(!offered.includes(own), own);
  assert.equal(await third.$eval("#full", (e) => e.hidden), true);
  // The tab whose session was ended is told so.
  await waitForText(second, "session ended");
  await typeLine(third, "echo room-made");
  await waitForLine(third, "room-made");
});

test("the picker's end session ends the session the tab shows", async () => {
  const third = tabs[2];
  const own = await sessionOf(third);
  await third.select("#sessions", "-end");
  await waitForText(third, "session ended");
  await third.waitForFunction(
    (gone) => ![...document.querySelectorAll("#sessions option")].some((o) => o.value === gone),
    { timeout: 20000 },
    own,
  );
  assert.equal(await sessionOf(third), null);
});
