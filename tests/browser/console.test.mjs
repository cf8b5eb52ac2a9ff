// The web console in a real browser: headless chromium, driven by
// puppeteer-core, against `tirn-devhost web` with real shells. The tests
// run in order on one console and one session: the output of the first is
// what the reload and the second tab must find again.
//
//   node --test tests/browser/     (after a release build and ./dev's npm ci)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, truncateSync } from "node:fs";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import {
  bufferLines,
  launchBrowser,
  startConsole,
  typeLine,
  waitAttached,
  waitForLine,
  waitFor,
  waitForText,
} from "./harness.mjs";

// A small replay window, and little output kept by the server, so that
// output past it is quick to make.
const REPLAY_BYTES = 8192;
const KEPT_BYTES = 65536;

let web;
let browser;
let page;
let session;

before(async () => {
  web = await startConsole({
    settings: [
      `TIRN_TERMINAL_REPLAY_BYTES=${REPLAY_BYTES}`,
      `TIRN_DEVHOST_BUFFER=${KEPT_BYTES}`,
      "TIRN_TERMINAL_MAX_SESSIONS=16",
    ],
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.setViewport({ width: 900, height: 560 });
});

after(async () => {
  await browser?.close();
  if (!web) return;
  // Ctrl-C's way out: the command ends by the signal, without a word on
  // standard error past its greeting; the server stops the console and
  // keeps the sessions (stop() then ends the server).
  const end = await web.stop();
  assert.equal(end.signal, "SIGTERM", web.stderr());
  assert.doesNotMatch(web.stderr(), /Sanitizer|runtime error|plugin/, web.stderr());
});

test("the URL opens a terminal in a new session, and a typed command's output shows in it", async () => {
  const res = await page.goto(web.url);
  assert.equal(res.status(), 200);
  session = await waitAttached(page);
  assert.match(session, /^t-[0-9a-f]{16}$/);
  await typeLine(page, "echo hello");
  await waitForLine(page, "hello");
  // The key has left the address bar; the tab keeps its own secret.
  assert.ok(!page.url().includes("#"), page.url());
  assert.match(await page.evaluate(() => sessionStorage.getItem("tirn.secret")), /^[0-9a-f]{32}$/);
  assert.equal(await page.evaluate(() => document.cookie), "");
});

test("a reload keeps the session and shows the earlier output again", async () => {
  await page.reload();
  assert.equal(await waitAttached(page), session);
  await waitForLine(page, "hello");
  await typeLine(page, "echo after-reload");
  await waitForLine(page, "after-reload");
});

test("after a lost connection the tab reattaches and gets exactly what it missed", async () => {
  // The shell waits at a gate (a named pipe) that opens once the socket
  // has dropped, so the output comes while the tab is away.
  const gate = path.join(web.stateDir, "gate");
  execFileSync("mkfifo", [gate]);
  await typeLine(page, `read _ < ${gate}; echo missed-while-away`);
  await waitForText(page, "; echo missed-while-away");
  // The socket drops (as with a network fault or a sleep); the page tries
  // again by itself, from its cursor.
  await page.evaluate(() => window.tirnConsole.link.ws.close());
  await writeFile(gate, "\n");
  await waitForLine(page, "missed-while-away");
  await waitAttached(page);
  const lines = await bufferLines(page);
  assert.equal(lines.filter((l) => l.trim() === "missed-while-away").length, 1);
  assert.equal(lines.filter((l) => l.trim() === "after-reload").length, 1);
});

test("the terminal's size follows the window", async () => {
  for (const [width, height] of [
    [640, 360],
    [1100, 700],
  ]) {
    const before = await page.evaluate(() => window.tirnConsole.term.cols);
    await page.setViewport({ width, height });
    await page.waitForFunction((c) => window.tirnConsole.term.cols !== c, { polling: 50 }, before);
    const { cols, rows } = await page.evaluate(() => ({
      cols: window.tirnConsole.term.cols,
      rows: window.tirnConsole.term.rows,
    }));
    await typeLine(page, "stty size");
    await waitForLine(page, `${rows} ${cols}`);
  }
});

test("a used URL opens the page, which says how to get a new one, and no socket", async () => {
  const stranger = await browser.createBrowserContext();
  try {
    const p = await stranger.newPage();
    for (const target of [web.url, `${web.origin}/`]) {
      const res = await p.goto(target);
      assert.equal(res.status(), 200, target);
      await waitForText(p, "tirn-devhost web --link");
      assert.equal(await p.evaluate(() => window.tirnConsole.link.attached), false);
      assert.equal(await p.evaluate(() => sessionStorage.getItem("tirn.secret")), null);
    }
    // The secret of another tab, offered from a page of another origin
    // (about:blank's is opaque), opens nothing either.
    const socket = (url, protocols) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url, protocols);
        ws.onopen = () => {
          resolve("open");
          ws.close();
        };
        ws.onclose = () => resolve("refused");
      });
    const wsURL = web.origin.replace("http:", "ws:") + "/ws";
    const secret = await page.evaluate(() => sessionStorage.getItem("tirn.secret"));
    await p.goto("about:blank");
    assert.equal(await p.evaluate(socket, wsURL, ["tirn.console", `tirn.secret.${secret}`]), "refused");
    // The console's own page with it: the check above is not vacuous.
    assert.equal(await page.evaluate(socket, wsURL, ["tirn.console", `tirn.secret.${secret}`]), "open");
  } finally {
    await stranger.close();
  }
});

// Cookies do not keep ports apart: whatever the console set would go to
// any other server on 127.0.0.1, which any local user may run.
test("another local server visited from the same browser gets no secret", async () => {
  const seen = [];
  const other = createServer((req, res) => {
    seen.push(req.headers);
    res.end("<p>another server</p>");
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  try {
    const p = await browser.newPage();
    const { port } = other.address();
    for (const host of ["127.0.0.1", "localhost"]) await p.goto(`http://${host}:${port}/`);
    await p.close();
    const secret = await page.evaluate(() => sessionStorage.getItem("tirn.secret"));
    assert.equal(seen.length >= 2, true);
    for (const headers of seen) {
      assert.equal(headers.cookie, undefined, JSON.stringify(headers));
      assert.ok(!JSON.stringify(headers).includes(secret));
    }
  } finally {
    other.close();
  }
});

test("a second tab attaches the same session and sees the same output", async () => {
  const second = await browser.newPage();
  await second.goto(await web.newLink({ session }));
  assert.equal(await waitAttached(second), session);
  await waitForLine(second, "after-reload");
  await typeLine(second, "echo from-the-second-tab");
  await waitForLine(second, "from-the-second-tab");
  await waitForLine(page, "from-the-second-tab");
  await second.close();
});

test("the session picker lists the sessions, starts a new one and goes back", async () => {
  const other = await browser.newPage();
  await other.goto(await web.newLink());
  const listed = (id) =>
    other.waitForFunction((s) => [...document.querySelectorAll("#sessions option")].some((o) => o.value === s), {}, id);
  await waitAttached(other);
  await listed(session);
  const fresh = await other.evaluate(() => sessionStorage.getItem("tirn.session"));
  assert.notEqual(fresh, session);
  await other.select("#sessions", session);
  await other.waitForFunction((s) => sessionStorage.getItem("tirn.session") === s, {}, session);
  assert.equal(await waitAttached(other), session);
  await waitForLine(other, "from-the-second-tab");
  await other.select("#sessions", "");
  await other.waitForFunction(
    (a, b) => ![a, b, null].includes(sessionStorage.getItem("tirn.session")),
    { polling: 50 },
    session,
    fresh,
  );
  await waitAttached(other);
  await other.close();
});

test("the picker's new tab opens a tab of its own with a fresh URL, which works once", async () => {
  const opened = browser.waitForTarget((t) => t.type() === "page" && t.url().startsWith(`${web.origin}/#`));
  await page.select("#sessions", "+tab");
  const target = await opened;
  const tab = await target.page();
  const fresh = await waitAttached(tab);
  assert.notEqual(fresh, session);
  const [mine, theirs] = await Promise.all(
    [page, tab].map((p) => p.evaluate(() => sessionStorage.getItem("tirn.secret"))),
  );
  assert.notEqual(mine, theirs);
  // Its URL, opened again, is spent.
  const again = await browser.newPage();
  await again.goto(target.url());
  await waitForText(again, "tirn-devhost web --link");
  await again.close();
  await tab.close();
  // The first tab still shows its own session.
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tirn.session")), session);
});

test("output past what the server keeps is reported lost after a redraw of the screen", async () => {
  await typeLine(page, "seq 1 30000");
  await waitForLine(page, "30000");
  // A tab whose cursor is still at 0, as one that slept through the
  // output would be.
  const late = await browser.newPage();
  await late.evaluateOnNewDocument((id) => {
    sessionStorage.setItem("tirn.session", id);
    sessionStorage.setItem("tirn.cursor", "0");
  }, session);
  await late.goto(await web.newLink());
  assert.equal(await waitAttached(late), session);
  await late.waitForFunction(
    () => document.getElementById("status").textContent.includes("bytes of output came while this tab was away"),
    { polling: 50 },
  );
  await waitForLine(late, "30000");
  // Drawn once from the server's screen, not replayed from what it keeps.
  const lines = await bufferLines(late);
  assert.equal(lines.filter((l) => l.trim() === "29999").length, 1);
  await late.close();
});

test("a redraw that comes in several messages draws the whole screen", async () => {
  // Scrollback in true colour: a redraw of a few MiB, more than one message.
  await typeLine(
    page,
    `awk 'BEGIN { print "fi" "rst-mark"; for (y = 0; y < 600; y++) { for (x = 0; x < 100; x++) ` +
      `printf "\\033[38;2;%d;%d;7m\\033[48;2;%d;%d;9m#", x, y % 256, y % 256, x; printf "\\033[0m\\n" } ` +
      `print "la" "st-mark" }'`,
  );
  await waitForLine(page, "last-mark");
  const fresh = await browser.newPage();
  await fresh.evaluateOnNewDocument((id) => sessionStorage.setItem("tirn.session", id), session);
  await fresh.goto(await web.newLink());
  assert.equal(await waitAttached(fresh), session);
  await idle(fresh);
  await waitForLine(fresh, "last-mark");
  // The pieces after the first go on from it, without starting afresh.
  assert.ok((await bufferLines(fresh)).some((l) => l.trim() === "first-mark"));
  await fresh.close();
});

// Ctrl-A and the like, as a person types them.
async function pressCtrl(p, key) {
  await p.keyboard.down("Control");
  await p.keyboard.press(key);
  await p.keyboard.up("Control");
}

async function idle(p) {
  await waitAttached(p);
  await p.waitForFunction(() => !window.tirnConsole.replaying(), { polling: 50 });
}

test("emoji and CJK take the columns the shell counts, live and after a reload", async () => {
  await typeLine(page, "export LC_ALL=C.UTF-8; clear");
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.type("echo 😀😀😀 中文 abc");
  await pressCtrl(page, "a");
  await page.keyboard.type("Z");
  await pressCtrl(page, "e");
  await page.keyboard.type("W");
  await waitForText(page, "Zecho 😀😀😀 中文 abcW");
  const where = () =>
    page.evaluate(() => {
      const b = window.tirnConsole.term.buffer.active;
      return { x: b.cursorX, y: b.cursorY, line: b.getLine(b.baseY + b.cursorY).translateToString(true) };
    });
  const live = await where();
  assert.ok(live.line.endsWith("Zecho 😀😀😀 中文 abcW"), live.line);
  // The cursor stands right after the W: the emoji and the CJK take two
  // columns each, as bash counts them.
  const prompt = live.line.length - "Zecho 😀😀😀 中文 abcW".length;
  assert.equal(live.x, prompt + "Zecho ".length + 3 * 2 + 1 + 2 * 2 + " abcW".length);
  await page.reload();
  await idle(page);
  await waitForText(page, "Zecho 😀😀😀 中文 abcW");
  assert.deepEqual(await where(), live);
  await pressCtrl(page, "u");
  await typeLine(page, "echo widths-done");
  await waitForLine(page, "widths-done");
});

test("answers to queries in earlier output never reach the shell: three reloads and a replay", async () => {
  const answers = path.join(web.stateDir, "answers.txt");
  const before = await page.evaluate(() => Number(sessionStorage.getItem("tirn.cursor")));
  // The live answers land in the file first (no line discipline holds
  // them); cat appends, so the file can be emptied under it.
  await typeLine(page, String.raw`stty -icanon -echo; printf '\033[>c\033[6n\033[c\033]11;?\033\\'; cat -v >> ` + answers);
  // The colour's answer comes last.
  await waitFor(() => existsSync(answers) && /rgb:.*\^\[\\$/.test(readFileSync(answers, "utf8")));
  truncateSync(answers);
  for (let i = 0; i < 3; i++) {
    await page.reload();
    await idle(page);
  }
  // A lost connection with the cursor from before the queries: the
  // replay window still holds them, and the tab gets them again.
  await page.evaluate((c) => {
    sessionStorage.setItem("tirn.cursor", String(c));
    window.tirnConsole.link.ws.close();
  }, before);
  await page.waitForFunction(() => !window.tirnConsole.link.attached, { polling: 20 });
  await idle(page);
  await typeLine(page, "typed-after");
  // The line may reach cat in pieces, its end last.
  await waitFor(() => readFileSync(answers, "utf8").includes("typed-after\n"));
  assert.equal(readFileSync(answers, "utf8"), "typed-after\n");
  await pressCtrl(page, "c");
  await typeLine(page, "stty sane; echo queries-done");
  await waitForLine(page, "queries-done");
});

test("two tabs of two sizes: the session has the latest one's, and the other says what it shows", async () => {
  const big = await browser.newPage();
  await big.setViewport({ width: 1200, height: 760 });
  await big.goto(await web.newLink({ session }));
  await idle(big);
  const size = (p) => p.evaluate(() => [window.tirnConsole.term.cols, window.tirnConsole.term.rows]);
  const [bigCols, bigRows] = await size(big);
  // The first tab, smaller, now shows the session at the big tab's size.
  await page.waitForFunction(
    (c) => window.tirnConsole.term.cols === c && document.getElementById("status").textContent.includes("top-left part"),
    { polling: 50 },
    bigCols,
  );
  await typeLine(big, "stty size");
  await waitForLine(big, `${bigRows} ${bigCols}`);
  // The big tab leaves: the session takes the small tab's size at once.
  await big.close();
  const room = await page.evaluate(() => {
    const d = window.tirnConsole.fit.proposeDimensions();
    return [d.cols, d.rows];
  });
  await page.waitForFunction((c) => window.tirnConsole.term.cols === c, { polling: 50 }, room[0]);
  await typeLine(page, "stty size");
  await waitForLine(page, `${room[1]} ${room[0]}`);
});

test("vim's modes and screen come back after a reload, and :q leaves the main screen as it was", async (t) => {
  const vim = ["/usr/bin/vim", "/bin/vim"].find((p) => existsSync(p));
  if (!vim) return t.skip("vim is not installed");
  const modes = () =>
    page.evaluate(() => {
      const { term } = window.tirnConsole;
      return { ...term.modes, buffer: term.buffer.active.type };
    });
  await typeLine(page, "clear; echo before-vim");
  await waitForLine(page, "before-vim");
  await typeLine(page, `${vim} -u NONE -i NONE -N -n -c 'set mouse=a' -c 'call setline(1, "a line vim shows")'`);
  await waitForText(page, "a line vim shows");
  await page.waitForFunction(
    () => window.tirnConsole.term.buffer.active.type === "alternate" && window.tirnConsole.term.modes.mouseTrackingMode !== "none",
    { polling: 50 },
  );
  const live = await modes();
  await page.reload();
  await idle(page);
  await waitForText(page, "a line vim shows");
  assert.deepEqual(await modes(), live);
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.press("Escape");
  await typeLine(page, ":q!");
  await page.waitForFunction(() => window.tirnConsole.term.buffer.active.type === "normal", { polling: 50 });
  await waitForLine(page, "before-vim");
  const lines = await bufferLines(page);
  assert.ok(!lines.some((l) => l.trim() === "a line vim shows"), lines.slice(-40).join("\n"));
  assert.equal((await modes()).mouseTrackingMode, "none");
});
