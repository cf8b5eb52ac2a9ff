// Takes the README's picture of the console: node tests/browser/screenshot.mjs [OUT.png]
// (default docs/web-console.png), with a session that ran a few commands.
import path from "node:path";

import { launchBrowser, root, startConsole, typeLine, waitAttached, waitForLine } from "./harness.mjs";

const out = process.argv[2] || path.join(root, "docs/web-console.png");
const web = await startConsole();
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 960, height: 540 });
  await page.goto(web.url);
  await waitAttached(page);
  await typeLine(page, "cd /usr/share && ls -d doc* man* perl* | head -4");
  await typeLine(page, "echo 'hello from the browser'; stty size");
  await waitForLine(page, "hello from the browser");
  await page.evaluate(() => window.tirnConsole.term.blur());
  await page.screenshot({ path: out });
  console.log(out);
} finally {
  await browser.close();
  await web.stop();
}
