// The web console of an installed tirn-devhost, as ./dev package --check
// runs it on the unpacked package: `tirn-devhost web` serves the page and
// the xterm.js files from where the package put them, and the page opens a
// working terminal in headless chromium.
//
//   TIRN_DEVHOST=ROOT/usr/bin/tirn-devhost node tests/browser/installed_page.mjs
import { launchBrowser, startConsole, typeLine, waitAttached, waitForLine } from "./harness.mjs";

const web = await startConsole();
const browser = await launchBrowser();
let failed = false;
try {
  const page = await browser.newPage();
  const missing = [];
  page.on("response", (res) => {
    // The browser asks for a favicon of its own accord; the page has none.
    if (res.status() !== 200 && !res.url().endsWith("/favicon.ico")) missing.push(`${res.url().replace(/\?.*/, "")}: ${res.status()}`);
  });
  const res = await page.goto(web.url);
  if (res.status() !== 200) throw new Error(`the page: HTTP ${res.status()}`);
  await waitAttached(page);
  await typeLine(page, "echo installed-$((6*7))");
  await waitForLine(page, "installed-42");
  if (missing.length) throw new Error(`not served: ${missing.join(", ")}`);
  console.log("package: the unpacked tirn-devhost web served its page, and a typed command ran in it");
} catch (err) {
  console.error(`package: the unpacked web console: ${err.message}\n${web.stderr()}`);
  failed = true;
} finally {
  await browser.close();
  await web.stop();
}
process.exit(failed ? 1 : 0);
