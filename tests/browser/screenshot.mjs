// Takes the README's picture of the console: node tests/browser/screenshot.mjs [OUT.png]
// (default docs/web-console.png), with a session that ran a few commands.
import path from "node:path";

import { launchBrowser, root, startConsole, typeLine, waitAttached, waitForLine, waitForText } from "./harness.mjs";

const out = process.argv[2] || path.join(root, "docs/web-console.png");
const web = await startConsole();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 540 });
  await page.goto(web.url);
  await waitAttached(page);
  await typeLine(page, "echo 'hello from the browser'");
  await typeLine(page, "stty size");
  await typeLine(page, "printf '%s\\n' \"$SHELL\" \"$TERM\"; ls --color=auto -w 100 /usr");
  await waitForLine(page, "xterm-256color");
  await waitForText(page, "share");
  await page.evaluate(() => window.tirnConsole.term.blur());
  await page.screenshot({ path: out });
  console.log(out);
} finally {
  await browser.close();
  await web.stop();
}
