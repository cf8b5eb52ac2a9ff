// What the browser tests and the web benchmark share: starting
// `tirn-devhost web` with a private state directory and reading the URL it
// prints, and starting Debian's chromium through puppeteer-core (which
// never downloads a browser of its own).
//
// The browser is the one named by TIRN_CHROMIUM, else the first of
// chromium, chromium-browser, google-chrome on PATH. It runs headless with
// a fresh profile and without the background traffic (updates, sync) that
// a closed network refuses; --no-sandbox only when running as root, where
// chromium will not start otherwise.
import { spawn, spawnSync } from "node:child_process";
import { accessSync, constants, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const webDir = path.join(root, "tools/devhost/webconsole/page");
const require = createRequire(path.join(webDir, "package.json"));
const puppeteer = require("puppeteer-core");

const CHROMIUM_NAMES = ["chromium", "chromium-browser", "google-chrome"];

export function findChromium() {
  if (process.env.TIRN_CHROMIUM) return process.env.TIRN_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of CHROMIUM_NAMES) {
      const candidate = path.join(dir || ".", name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error(`no chromium on PATH (${CHROMIUM_NAMES.join(", ")}); set TIRN_CHROMIUM, or let ./dev install it`);
}

// `scrollbars`: draw them as a desktop browser does (puppeteer hides them
// by default), for the tests of what a person sees.
export async function launchBrowser({ scrollbars = false } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), "tirn-chromium-"));
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
  ];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({
    executablePath: findChromium(),
    headless: true,
    userDataDir: profile,
    args,
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(profile, { recursive: true, force: true });
  };
  return browser;
}

export function devhostPath() {
  // Absolute, so that a console started in another directory finds it.
  return path.resolve(process.env.TIRN_DEVHOST || path.join(root, "build/release/tirn-devhost"));
}

// Resolves with the first line of `stream`; fails when the process ends
// first or nothing comes within `ms`.
function firstLine(proc, ms) {
  return new Promise((resolve, reject) => {
    let text = "";
    let errText = "";
    const timer = setTimeout(() => reject(new Error(`no URL within ${ms} ms: ${errText}`)), ms);
    proc.stderr.on("data", (d) => (errText += d));
    proc.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, nl));
      }
    });
    proc.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`tirn-devhost web ended (${code ?? signal}) before printing its URL: ${errText}`));
    });
  });
}

// What a console leaves behind, however the tests end: its command's
// process group, its server and its directories. Runs synchronously, so
// that it also serves at the exit of a run that failed.
function cleanUp(proc, env, dirs) {
  try {
    if (proc.exitCode === null && proc.signalCode === null) process.kill(-proc.pid, "SIGKILL");
  } catch {}
  spawnSync(devhostPath(), ["kill-server"], { stdio: "ignore", env, timeout: 30000 });
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
}

// Starts `tirn-devhost web` with a server of its own (a private
// XDG_RUNTIME_DIR) and a home of its own (`home` in the result), in a
// process group of its own, in the directory `cwd` (where its new
// sessions start); `settings` are NAME=VALUE plugin settings. stop() ends
// it with SIGTERM, stops its server (which keeps the sessions) and removes
// its state and runtime directories; a console that is not stopped, or did
// not start, is cleaned up the same way when the test process exits.
export async function startConsole({ settings = [], args = [], cwd = undefined } = {}) {
  const state = mkdtempSync(path.join(tmpdir(), "tirn-web-"));
  const run = mkdtempSync(path.join(tmpdir(), "tirn-web-run-"));
  // The sessions' login shells get a home of their own, not the user's dot
  // files and history (the plugin's private one is state/home).
  const home = path.join(state, "user-home");
  mkdirSync(home, { mode: 0o700 });
  const env = { ...process.env, XDG_RUNTIME_DIR: run, HOME: home };
  const argv = ["--state", state, ...settings.flatMap((s) => ["--set", s]), "web", ...args];
  const proc = spawn(devhostPath(), argv, { stdio: ["ignore", "pipe", "pipe"], env, cwd, detached: true });
  const atExit = () => cleanUp(proc, env, [state, run]);
  process.on("exit", atExit);
  let stderr = "";
  proc.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  let url;
  try {
    url = await firstLine(proc, 20000);
  } catch (err) {
    process.off("exit", atExit);
    atExit();
    throw err;
  }
  return {
    url,
    stateDir: state,
    origin: new URL(url).origin,
    key: new URL(url).hash.slice(1),
    home,
    stderr: () => stderr,
    // A fresh one-time URL of the console, as a person gets it from a
    // terminal: tirn-devhost web --link. With `session`, for that session.
    async newLink({ session } = {}) {
      const asker = spawn(devhostPath(), ["web", "--link"], { stdio: ["ignore", "pipe", "pipe"], env });
      const fresh = await firstLine(asker, 20000);
      if (!session) return fresh;
      const u = new URL(fresh);
      u.searchParams.set("session", session);
      return u.href;
    },
    // tirn-devhost ARGS against this console's server, to its end.
    devhost(args) {
      return spawnSync(devhostPath(), ["--state", state, ...args], { encoding: "utf8", env, timeout: 60000 });
    },
    async stop() {
      proc.kill("SIGTERM");
      const end = await exited;
      process.off("exit", atExit);
      atExit();
      return end;
    },
  };
}

// The terminal's buffer as text, one line per row, trailing blanks cut.
export function bufferLines(page) {
  return page.evaluate(() => {
    const b = window.tirnConsole.term.buffer.active;
    const lines = [];
    for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
    return lines;
  });
}

// Waits until some row of the terminal, trimmed, equals `line`.
export function waitForLine(page, line, timeout = 20000) {
  return page.waitForFunction(
    (want) => {
      const b = window.tirnConsole?.term.buffer.active;
      if (!b) return false;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).trim() === want) return true;
      return false;
    },
    { timeout, polling: 50 },
    line,
  );
}

// Waits until some row of the terminal holds `text`.
export function waitForText(page, text, timeout = 20000) {
  return page.waitForFunction(
    (want) => {
      const b = window.tirnConsole?.term.buffer.active;
      if (!b) return false;
      for (let i = 0; i < b.length; i++) if (b.getLine(i).translateToString(true).includes(want)) return true;
      return false;
    },
    { timeout, polling: 50 },
    text,
  );
}

// Waits until the page's link is attached to a session; returns its id.
export async function waitAttached(page, timeout = 20000) {
  await page.waitForFunction(() => window.tirnConsole?.link.attached, { timeout, polling: 50 });
  return page.evaluate(() => sessionStorage.getItem("tirn.session"));
}

// A new page of `browser` at the tests' usual size, showing `url` once
// its link is attached.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 560 });
  await page.goto(url);
  await waitAttached(page);
  return page;
}

// Polls `check` until it holds.
export async function waitFor(check, timeout = 20000) {
  const until = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > until) throw new Error(`timed out: ${check}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Types a line into the terminal as a person would.
export async function typeLine(page, text) {
  await page.focus(".xterm-helper-textarea");
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}
