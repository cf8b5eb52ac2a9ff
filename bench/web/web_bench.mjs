// The web console beside a peer, in the same page and the same browser:
// tirn-devhost web, and Debian's python3-terminado serving this page
// (bench/web/terminado_peer.py, the page's ?peer=terminado protocol).
// Both run a bash login shell; the page is headless chromium's.
//
// - Keystroke to screen: from the keydown event of a key typed into the
//   page until its echo is in the xterm buffer (xterm's onWriteParsed),
//   measured inside the page; the median and 90th percentile of --keys
//   keys, each followed by a Backspace that is not measured.
// - 10 MiB of output: from the keydown of the Enter that runs
//   `head -c 7864320 /dev/zero | base64 -w 100` (10 MiB of text in lines
//   of 100) until the line after it is in the buffer; the median of --runs.
//
//   node bench/web/web_bench.mjs [--keys N] [--runs N] [--out FILE] [--label TEXT]
// (./dev bench web runs it and writes bench/results/web.md.)
import { execFileSync, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { findChromium, launchBrowser, root, startConsole, webDir } from "../../tests/browser/harness.mjs";

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : fallback;
}
const KEYS = Number(option("--keys", 100));
const RUNS = Number(option("--runs", 3));
const OUT = option("--out", path.join(root, "bench/results/web.md"));
const LABEL = option("--label", "");
const BYTES = 7864320; // 10 MiB once in base64

// The Python that has Debian's terminado (and tornado with it).
const python = ["/usr/bin/python3", "python3"].find((p) => {
  try {
    execFileSync(p, ["-c", "import terminado"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
});
if (!python) throw new Error("python3-terminado is not installed (./dev bench web installs it)");

function startTerminado() {
  const proc = spawn(python, [path.join(root, "bench/web/terminado_peer.py"), webDir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  return new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      if (text.includes("\n"))
        resolve({ url: text.slice(0, text.indexOf("\n")), stop: async () => proc.kill("SIGTERM") });
    });
    proc.on("exit", (code) => reject(new Error(`terminado_peer.py ended (${code})`)));
  });
}

// Installs the probe in the page: keydown times, and a wait for a
// condition on the buffer that is checked after every parsed write.
async function installProbe(page) {
  await page.evaluate(() => {
    const term = window.tirnConsole.term;
    const probe = { keydown: 0 };
    document.addEventListener("keydown", () => (probe.keydown = performance.now()), true);
    const cursorLine = () => {
      const b = term.buffer.active;
      return b.getLine(b.baseY + b.cursorY)?.translateToString(true) ?? "";
    };
    // Resolves with the time the cursor's line first ends in `count` x.
    probe.echo = (count) =>
      new Promise((resolve) => {
        const check = () => {
          if (cursorLine().match(/x*$/)[0].length !== count) return;
          sub.dispose();
          resolve(performance.now());
        };
        const sub = term.onWriteParsed(check);
        check();
      });
    // Resolves with the time a line just above the cursor is `line`.
    probe.line = (line) =>
      new Promise((resolve) => {
        const check = () => {
          const b = term.buffer.active;
          const y = b.baseY + b.cursorY;
          for (let i = Math.max(0, y - 3); i <= y; i++) {
            if (b.getLine(i)?.translateToString(true).trim() !== line) continue;
            sub.dispose();
            resolve(performance.now());
            return;
          }
        };
        const sub = term.onWriteParsed(check);
        check();
      });
    window.tirnProbe = probe;
  });
}

async function typeText(page, text) {
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.type(text);
}

async function waitLine(page, line) {
  const done = page.evaluate((l) => window.tirnProbe.line(l), line);
  return done;
}

// A prompt to type at: a marker line echoed and the shell idle after it.
async function ready(page, tag) {
  const seen = waitLine(page, `ready-${tag}`);
  await typeText(page, `echo rea''dy-${tag}\n`);
  await seen;
}

async function keystrokes(page) {
  const times = [];
  for (let i = 0; i < KEYS; i++) {
    const echo = page.evaluate(() => window.tirnProbe.echo(1));
    await page.keyboard.press("x");
    const shown = await echo;
    times.push(shown - (await page.evaluate(() => window.tirnProbe.keydown)));
    const gone = page.evaluate(() => window.tirnProbe.echo(0));
    await page.keyboard.press("Backspace");
    await gone;
  }
  return times;
}

async function bulk(page, run) {
  await typeText(page, `head -c ${BYTES} /dev/zero | base64 -w 100; echo EN''D-${run}`);
  const done = page.evaluate((l) => window.tirnProbe.line(l), `END-${run}`);
  await page.keyboard.press("Enter");
  const shown = await done;
  return (shown - (await page.evaluate(() => window.tirnProbe.keydown))) / 1000;
}

function quantile(values, q) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

// `url` opens the page; `socketURL` is the one for the socket client (a
// tirn-devhost web URL works once).
async function measure(browser, name, kind, url, socketURL = url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 600 });
  await page.goto(url);
  await page.waitForFunction(() => window.tirnConsole, { polling: 50 });
  await installProbe(page);
  await ready(page, "keys");
  const keys = await keystrokes(page);
  const seconds = [];
  for (let run = 0; run < RUNS; run++) {
    await ready(page, `bulk-${run}`);
    seconds.push(await bulk(page, run));
  }
  await page.close();
  const socket = execFileSync(python, [path.join(root, "bench/web/socket_echo.py"), kind, socketURL, String(KEYS)])
    .toString()
    .trim()
    .split(" ")
    .map(Number);
  const result = {
    name,
    keyMedian: quantile(keys, 0.5),
    keyP90: quantile(keys, 0.9),
    socketMedian: socket[0],
    socketP90: socket[1],
    bulkMedian: quantile(seconds, 0.5),
    bulkAll: seconds,
  };
  console.error(
    `${name}: keystroke median ${result.keyMedian.toFixed(2)} ms, p90 ${result.keyP90.toFixed(2)} ms; ` +
      `socket echo ${socket.join(" / ")} ms; 10 MiB ${seconds.map((s) => s.toFixed(2)).join(" / ")} s`,
  );
  return result;
}

function table(results) {
  const mib = (BYTES / 3) * 4 / (1 << 20);
  const rows = [
    "| | keystroke to screen, median (p90) | echo over the socket alone, median (p90) | 10 MiB of output, median (runs) | throughput |",
    "|---|---:|---:|---:|---:|",
  ];
  const ms = (a, b) => `${a.toFixed(2)} ms (${b.toFixed(2)})`;
  for (const r of results)
    rows.push(
      `| ${r.name} | ${ms(r.keyMedian, r.keyP90)} | ${ms(r.socketMedian, r.socketP90)} | ${r.bulkMedian.toFixed(2)} s ` +
        `(${r.bulkAll.map((s) => s.toFixed(2)).join(", ")}) | ${(mib / r.bulkMedian).toFixed(1)} MiB/s |`,
    );
  return rows.join("\n");
}

const load = os.loadavg()[0];
const browser = await launchBrowser();
const web = await startConsole();
const terminado = await startTerminado();
try {
  const results = [
    await measure(browser, "tirn-devhost web", "tirn", web.url, await web.newLink()),
    await measure(browser, "terminado", "terminado", terminado.url),
  ];
  const version = execFileSync(findChromium(), ["--version"], { stdio: ["ignore", "pipe", "ignore"] })
    .toString()
    .trim();
  const text = `# Web console beside terminado

${LABEL ? `${LABEL}. ` : ""}${new Date().toISOString().slice(0, 10)}, ${os.availableParallelism()} cores (${os.cpus()[0]?.model ?? "?"}, load average ${load.toFixed(1)} at the start), ${version} headless, Node.js ${process.version}.
The same page (tools/devhost/webconsole/page, xterm.js) and browser; each peer runs a bash login shell.

${table(results)}

Keystroke to screen: from the keydown event of a key typed into the page until its echo is in the xterm
buffer (onWriteParsed), ${KEYS} keys, each followed by an unmeasured Backspace. Echo over the socket alone:
the same keys sent by a WebSocket client without a browser (bench/web/socket_echo.py, tornado), the
server's own share; the rest of keystroke to screen is the browser's, alike for both. 10 MiB of output: from the Enter of \`head -c ${BYTES} /dev/zero | base64 -w 100\`
until the line after it is in the buffer, ${RUNS} runs.
Reproduce: \`./dev bench web\` (or \`node bench/web/web_bench.mjs --keys ${KEYS} --runs ${RUNS}\` after a
release build).
`;
  writeFileSync(OUT, text);
  console.log(text);
} finally {
  await browser.close();
  await web.stop();
  await terminado.stop();
}
