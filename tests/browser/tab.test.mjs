// What a person sees of a console's tab beyond the terminal: its title,
// the page without scrollbars of its own, and a console that has stopped.
// Scrollbars are drawn here as a desktop browser draws them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchBrowser, openPage, startConsole, typeLine, waitAttached, waitForLine } from "./harness.mjs";

let web;
let browser;
let page;

before(async () => {
  web = await startConsole();
  browser = await launchBrowser({ scrollbars: true });
  page = await openPage(browser, web.url);
});

after(async () => {
  await browser?.close();
  await web?.stop();
});

const titled = (want) => page.waitForFunction((t) => document.title === t, { polling: 50 }, want);

test("the tab's title follows the title a program sets", async () => {
  assert.equal(await page.title(), "tirn console");
  // Each waits at the read, so that no prompt sets a title of its own
  // before the test has seen this one.
  for (const [osc, title] of [
    ["0", "tirn-osc-zero"],
    ["2", "tirn-osc-two"],
  ]) {
    await typeLine(page, `printf '\\033]${osc};${title}\\007'; read x; echo done-${osc}`);
    await titled(title);
    await page.keyboard.press("Enter");
    await waitForLine(page, `done-${osc}`);
  }
  // A new session starts with the page's own title again.
  await page.select("#sessions", "");
  await titled("tirn console");
  await waitAttached(page);
});

test("neither the page nor anything in it but the terminal's own scrollbar shows a scrollbar", async () => {
  await typeLine(page, "seq 1 300");
  await waitForLine(page, "300");
  for (const scale of [1, 1.25, 1.5]) {
    for (const [width, height] of [
      [900, 560],
      [641, 359],
      [1003, 701],
    ]) {
      await page.setViewport({ width, height, deviceScaleFactor: scale });
      await page.waitForFunction(() => window.tirnConsole.term.cols > 0);
      const bars = await page.evaluate(() => {
        const found = [];
        const d = document.documentElement;
        if (innerWidth > d.clientWidth || innerHeight > d.clientHeight) found.push("the page");
        for (const e of document.querySelectorAll("*")) {
          const s = getComputedStyle(e);
          const across = e.offsetWidth - e.clientWidth - parseFloat(s.borderLeftWidth) - parseFloat(s.borderRightWidth);
          const down = e.offsetHeight - e.clientHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth);
          if (e.clientWidth > 0 && (across > 0 || down > 0)) found.push(`${e.tagName}.${e.className}`);
        }
        return found;
      });
      assert.deepEqual(bars, [], `${width}x${height} at ${scale}`);
    }
  }
  // xterm.js's own scrollbar is there all the same, for the scrollback.
  assert.ok(await page.$(".xterm-scrollable-element .scrollbar.vertical"));
});

test("a tab of a console that stopped says so and how to get a new URL", async () => {
  await web.stop();
  web = null;
  await page.waitForFunction(
    () => document.getElementById("status").textContent.includes("run it again and open the new URL"),
    { polling: 100, timeout: 20000 },
  );
  const lines = await page.evaluate(() => {
    const b = window.tirnConsole.term.buffer.active;
    const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true));
    return out.join("\n");
  });
  assert.match(lines.replace(/\n/g, ""), /the console does not answer: if its tirn-devhost web command has ended/);
});
