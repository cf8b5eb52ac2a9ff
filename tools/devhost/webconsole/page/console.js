// The console page's module: one xterm.js terminal bridged to one terminal
// session over one WebSocket ("/ws" of the page's own server).
//
// The messages are those of tools/devhost/webconsole/web_protocol.h: the tab says
// hello with its session and cursor, sends input and its size as JSON, and
// gets output as binary messages that begin with the stream position of
// their first byte.
//
// The tab's place, its session id and its cursor (how far it has shown the
// session's output), lives in sessionStorage, which belongs to this tab and
// outlives a reload. After a lost connection (network, sleep) the tab says
// hello with its cursor and gets exactly what it missed, while the
// session's replay window holds it; after a reload its screen is empty
// ("replay"). Either way, what the window no longer holds comes as a
// redraw: the server draws the session's screen from its own copy of it,
// and the status line says how much output the tab did not see.
//
// Sizes: the tab asks for the size its window has room for, and the
// session has the size of the client most recently active in it (the
// server says which, "size"). The terminal takes the session's size: a
// larger one shows its top-left part, a smaller one sits in the top-left
// corner, and the status line says so.
//
// xterm.js answers the queries in what it is given (device attributes, the
// cursor's position, colours), and an answer reaches the shell as typed
// input. Output a program wrote long ago may hold queries that were
// answered then: until xterm.js has taken in a redraw or a replay, what it
// generates by itself is not sent, while what a person types (a key, a
// paste, the mouse) is.
//
// Widths: xterm.js counts Unicode 11's (the unicode11 addon), as glibc's
// wcwidth does for the shell; with its default tables an emoji would take
// one column where the line editor counts two.
//
// Getting in (tools/devhost/webconsole/console_secret.h). The page and its files are
// served to anyone; the socket is not. The URL's fragment ("#KEY", never
// sent in a request) holds a one-time link key: the module takes it out of
// the address bar at once and offers it in its first socket's handshake,
// as the Sec-WebSocket-Protocol value "tirn.link.KEY" beside
// "tirn.console". The server spends it and sends this tab's own secret as
// the first message; the page keeps that in sessionStorage (this browser
// tab's alone; it outlives a reload and goes when the tab is closed) and
// offers it as "tirn.secret.SECRET" in every later handshake of the tab: a
// reload, a reconnect after a drop. Nothing is kept in a cookie, which the
// browser would send to every server on this host name whatever its port.
// The browser may still keep the URL, key included, in its history and
// session files: by then the key is spent and opens nothing. A socket
// closed with 4401 (a used URL, a console that has restarted) tells the
// person how to get a new URL. "new tab" in the session list asks the
// server for a fresh one-time URL and opens it in a tab of its own.
//
// "?peer=terminado" speaks terminado's protocol instead (JSON arrays over
// "/websocket"): the benchmark serves this same page through terminado to
// compare the two.
//
// Search: Ctrl-Shift-F or the header's button opens a box that finds text
// in the scrollback and the screen (the search addon), Enter the next
// match, Shift-Enter the one before, Escape closes it.
//
// Copying: a program may put text on the clipboard with OSC 52 (as tmux's
// set-clipboard and editors over ssh do); the page writes it to the
// browser's clipboard, and never answers a request to read the clipboard,
// which would hand its content to whatever runs in the session. What a
// redraw or a replay holds is old output and copies nothing.
//
// window.tirnConsole exposes the terminal, the link and whether a redraw or
// replay is being written, for the tests and the benchmark that drive this
// page.
import { Terminal } from "./xterm.mjs";
import { FitAddon } from "./addon-fit.mjs";
import { Unicode11Addon } from "./addon-unicode11.mjs";
import { SearchAddon } from "./addon-search.mjs";

const params = new URLSearchParams(location.search);
const statusLine = document.getElementById("status");
const picker = document.getElementById("sessions");
const fullPanel = document.getElementById("full");

// Typed text goes in messages of at most this many UTF-16 units: a large
// paste stays far below the server's limit of 1 MiB per message even when
// every character is escaped in the JSON.
const INPUT_PIECE = 65536;
const RETRY_FIRST_MS = 250;
const RETRY_LAST_MS = 5000;
// After this many tries in a row that never reached the console, the tab
// says it may have stopped: its URL dies with its tirn-devhost web command.
const TRIES_BEFORE_GONE = 3;
const TITLE = document.title;

// The one-time link key of the URL, until the first handshake offers it.
let linkKey = location.hash.length > 1 ? location.hash.slice(1) : "";
const SECRET = "tirn.secret";

const NO_KEY_TEXT =
  "this tab is not let in: a console URL works once, and this one was used already " +
  "(or the console was restarted). For a new URL, run  tirn-devhost web --link  in a terminal, " +
  'or pick "new tab" in the session list of a tab that is still connected';

// The protocols of a handshake: the console's, and the tab's key.
function handshakeProtocols() {
  const protocols = ["tirn.console"];
  if (linkKey) protocols.push(`tirn.link.${linkKey}`);
  else if (sessionStorage.getItem(SECRET)) protocols.push(`tirn.secret.${sessionStorage.getItem(SECRET)}`);
  linkKey = "";
  return protocols;
}

const place = {
  get session() {
    return sessionStorage.getItem("tirn.session") || "";
  },
  get cursor() {
    const c = sessionStorage.getItem("tirn.cursor");
    return c === null ? null : Number(c);
  },
  set(session, cursor) {
    sessionStorage.setItem("tirn.session", session);
    if (cursor === null) sessionStorage.removeItem("tirn.cursor");
    else sessionStorage.setItem("tirn.cursor", String(cursor));
  },
  forget() {
    sessionStorage.removeItem("tirn.session");
    sessionStorage.removeItem("tirn.cursor");
  },
};

function status(text, trouble = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle("trouble", trouble);
}

// CJK characters from the fonts Debian has for them, after the Latin ones.
const term = new Terminal({
  fontFamily:
    '"DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono CJK SC", "Noto Sans CJK SC", ' +
    '"WenQuanYi Zen Hei Mono", "Droid Sans Fallback", monospace',
  fontSize: 14,
  scrollback: 10000,
  cursorBlink: true,
  allowProposedApi: true,
  theme: { background: "#1e1e1e" },
});
const fit = new FitAddon();
term.loadAddon(fit);
term.loadAddon(new Unicode11Addon());
term.unicode.activeVersion = "11";
const search = new SearchAddon();
term.loadAddon(search);
const screen = document.getElementById("terminal");
term.open(screen);

// The size the window has room for, and the session's, once told.
let room = { cols: term.cols, rows: term.rows };
let sessionSize = null;

// Whether the status line tells of the size now.
let sizeSaid = false;

function showSize() {
  const want = sessionSize || room;
  if (term.cols !== want.cols || term.rows !== want.rows) term.resize(want.cols, want.rows);
  if (!sessionSize || (sessionSize.cols === room.cols && sessionSize.rows === room.rows)) {
    if (sizeSaid) status("connected");
    sizeSaid = false;
    return;
  }
  sizeSaid = true;
  const part =
    sessionSize.cols > room.cols || sessionSize.rows > room.rows
      ? "this window shows its top-left part"
      : "it shows in the top-left corner";
  status(`connected; the session is ${sessionSize.cols}x${sessionSize.rows} (its latest client's size): ${part}`);
}

function fitWindow() {
  const d = fit.proposeDimensions();
  if (!d || !Number.isFinite(d.cols) || !Number.isFinite(d.rows) || d.cols < 1 || d.rows < 1) return;
  if (d.cols === room.cols && d.rows === room.rows) return;
  room = { cols: d.cols, rows: d.rows };
  link.resize(room.cols, room.rows);
  showSize();
}
// The tab's title follows the one programs set (OSC 0 and 2), as a
// terminal window's does.
term.onTitleChange((title) => {
  document.title = title || TITLE;
});

// A line of our own in the terminal, dimmed, as the terminal bridge of
// tirn-devhost new and attach word them.
function say(text) {
  term.write(`\r\n\x1b[2m[tirn: ${text}]\x1b[0m\r\n`);
}

// Writes of a redraw or a replay that xterm.js has not taken in yet, and
// when a person last did something in the terminal. A key's, a paste's or
// a click's input follows its event at once, or a little later for the
// input method's.
const PERSON_MS = 200;
let replaying = 0;
let personAt = -Infinity;
for (const kind of ["keydown", "keypress", "compositionend", "input", "paste", "mousedown", "mouseup", "wheel"]) {
  screen.addEventListener(kind, () => (personAt = performance.now()), true);
}

// OSC 52: "Pc;Pd", Pd the text in base64, or "?" to read the clipboard,
// which is never answered. The text is UTF-8; at most a mebibyte of it.
const MOST_COPIED = 1 << 20;
let copies = 0;
term.parser.registerOscHandler(52, (data) => {
  const payload = data.slice(data.indexOf(";") + 1);
  if (data.indexOf(";") < 0 || payload === "?" || replaying > 0 || payload.length > (MOST_COPIED * 4) / 3 + 4) {
    return true;
  }
  let text;
  try {
    text = new TextDecoder().decode(Uint8Array.from(atob(payload), (c) => c.charCodeAt(0)));
  } catch {
    return true;
  }
  copies++;
  navigator.clipboard?.writeText(text).catch((e) => status(`the browser refused to copy to the clipboard: ${e}`, true));
  return true;
});

function writeReplay(bytes) {
  replaying++;
  term.write(bytes, () => replaying--);
}

// Whether input xterm.js generated now may go to the session.
function fromPerson() {
  return replaying === 0 || performance.now() - personAt < PERSON_MS;
}

function socketURL(path) {
  const url = new URL(path, location.href);
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.search = "";
  url.hash = "";
  return url;
}

// Splits text into pieces of at most `size` units without parting a
// surrogate pair.
function* pieces(text, size) {
  for (let i = 0; i < text.length; ) {
    let end = Math.min(i + size, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end--;
    yield text.slice(i, end);
    i = end;
  }
}

class TirnLink {
  constructor() {
    this.ws = null;
    this.attached = false;
    this.ended = false;
    this.fresh = true; // the screen is empty: ask for a redraw
    this.replayUntil = 0; // output before this stream position is a replay
    this.retryMs = RETRY_FIRST_MS;
    this.retryTimer = 0;
    this.missed = 0; // tries in a row whose socket never opened
    this.full = false; // the plugin's session limit refused a new session
    this.makingRoom = false; // a session was ended to make room for one
    this.previous = ""; // the session shown before the last switch
  }

  connect() {
    clearTimeout(this.retryTimer);
    this.retryTimer = 0;
    this.attached = false;
    const ws = new WebSocket(socketURL("ws"), handshakeProtocols());
    ws.binaryType = "arraybuffer";
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.missed = 0;
      this.hello();
    };
    ws.onmessage = (ev) => {
      if (ws !== this.ws) return;
      if (typeof ev.data === "string") this.onMessage(JSON.parse(ev.data));
      else this.onOutput(ev.data);
    };
    ws.onclose = (ev) => {
      if (ws !== this.ws) return;
      if (!opened) this.missed++;
      this.onClose(ev);
    };
  }

  hello() {
    status("attaching…");
    const hello = { type: "hello", replay: this.fresh, cols: room.cols, rows: room.rows };
    if (place.session) hello.session = place.session;
    if (place.session && place.cursor !== null) hello.cursor = place.cursor;
    this.send(hello);
  }

  send(message) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  // Ends a session, as tirn-devhost kill does; the server answers with
  // the list.
  end(session) {
    this.send({ type: "end", session });
  }

  onOutput(buffer) {
    const start = Number(new DataView(buffer).getBigUint64(0));
    const bytes = new Uint8Array(buffer, 8);
    if (start < this.replayUntil) writeReplay(bytes);
    else term.write(bytes);
    place.set(place.session, start + bytes.length);
  }

  onMessage(m) {
    switch (m.type) {
      case "attached":
        place.set(m.session, m.cursor);
        this.replayUntil = m.present || 0;
        this.attached = true;
        this.fresh = false;
        this.retryMs = RETRY_FIRST_MS;
        sessionSize = null;
        sizeSaid = false;
        status(m.created ? "connected to a new session" : "connected");
        this.send({ type: "list" });
        break;
      case "size":
        sessionSize = { cols: m.cols, rows: m.rows };
        showSize();
        break;
      case "redraw":
        // A large one comes in pieces: only the first starts afresh.
        if (!m.continued) term.reset();
        writeReplay(Uint8Array.from(atob(m.data), (c) => c.charCodeAt(0)));
        break;
      case "lost":
        // Where it stays in sight: the redraw before it filled the screen.
        status(
          `connected; ${m.bytes} bytes of output came while this tab was away, more than the session's replay ` +
            "window holds: the screen is the session's as it is now",
        );
        place.set(place.session, m.cursor);
        break;
      case "secret":
        sessionStorage.setItem(SECRET, m.secret);
        break;
      case "link":
        // Without "noopener" the browser would copy this tab's
        // sessionStorage, its secret and its place, into the new one.
        window.open(m.url, "_blank", "noopener");
        break;
      case "sessions":
        showSessions(m.sessions);
        if (this.makingRoom) {
          // A session has ended: ask again for the new one, on this socket.
          this.makingRoom = false;
          this.full = false;
          fullPanel.hidden = true;
          this.hello();
        } else if (this.full) {
          offerToEnd(m.sessions);
        }
        break;
      case "full":
        this.full = true;
        status("no new session: the session limit is reached", true);
        document.getElementById("full-text").textContent = `${m.text}. End a session to make room for a new one:`;
        fullPanel.hidden = false;
        this.send({ type: "list" });
        break;
      case "notice":
        say(m.text);
        break;
      case "exit":
        this.ended = true;
        say("session ended");
        shownSessions = shownSessions.filter((s) => s.session_id !== place.session);
        place.forget();
        break;
    }
  }

  onClose(ev) {
    this.attached = false;
    if (this.ended) {
      status("session ended: pick another above, or a new session");
      showSessions(shownSessions);
      return;
    }
    if (ev.code === 4401) {
      sessionStorage.removeItem(SECRET);
      status("not connected: this URL was used already; see below for a new one", true);
      say(NO_KEY_TEXT);
      return;
    }
    if (ev.code === 4404) {
      place.forget();
      this.restart();
      say("the session is gone; this is a new one");
      return;
    }
    if ([1003, 1007, 1008, 1009, 1011].includes(ev.code) || (ev.code >= 4000 && ev.code < 5000)) {
      status(`disconnected: ${ev.reason || `code ${ev.code}`}`, true);
      return;
    }
    const again = `trying again in ${(this.retryMs / 1000).toFixed(1)} s`;
    if (this.missed >= TRIES_BEFORE_GONE) {
      const gone =
        "the console does not answer: if its tirn-devhost web command has ended, run it again " +
        "and open the new URL it prints (this one does not come back)";
      if (this.missed === TRIES_BEFORE_GONE) say(gone);
      status(`${gone}; ${again}`, true);
    } else {
      status(`connection lost; ${again}`, true);
    }
    this.retryTimer = setTimeout(() => this.connect(), this.retryMs);
    this.retryMs = Math.min(this.retryMs * 2, RETRY_LAST_MS);
  }

  // When the network or the machine comes back, try at once.
  retryNow() {
    if (this.retryTimer) this.connect();
  }

  // Asks the server for a one-time URL and opens it in a new tab.
  newTab() {
    this.send({ type: "link" });
  }

  // Shows another session, or a new one (empty id), on a clean screen.
  // The one it showed is kept, for a cancel at the session limit.
  switchTo(session) {
    if (session === place.session && this.attached) return;
    if (place.session) this.previous = place.session;
    if (session) place.set(session, null);
    else place.forget();
    this.restart();
  }

  restart() {
    const old = this.ws;
    this.ws = null;
    if (old) old.close();
    term.reset();
    document.title = TITLE;
    this.fresh = true;
    this.ended = false;
    this.full = false;
    this.makingRoom = false;
    fullPanel.hidden = true;
    this.retryMs = RETRY_FIRST_MS;
    this.connect();
  }

  input(text) {
    if (!this.attached || !fromPerson()) return;
    for (const piece of pieces(text, INPUT_PIECE)) this.send({ type: "input", data: piece });
  }

  // xterm's binary input holds one byte per character.
  binary(text) {
    if (this.attached && fromPerson()) this.send({ type: "input", binary: btoa(text) });
  }

  resize(cols, rows) {
    if (this.attached) this.send({ type: "resize", cols, rows });
  }
}

// The sessions that a tab refused a new one may end, each with its button;
// ending one opens the new session.
function offerToEnd(sessions) {
  const list = document.getElementById("full-sessions");
  list.replaceChildren();
  for (const s of sessions) {
    const item = document.createElement("li");
    const button = document.createElement("button");
    button.textContent = "end";
    button.dataset.session = s.session_id;
    button.addEventListener("click", () => {
      link.makingRoom = true;
      link.end(s.session_id);
    });
    item.append(button, sessionLabel(s));
    list.append(item);
  }
}

// terminado's protocol: ["stdin", text], ["set_size", rows, cols] up;
// ["setup", {}], ["stdout", text], ["disconnect", 1] down.
class TerminadoLink {
  connect() {
    this.ws = new WebSocket(socketURL("websocket"));
    this.ws.onopen = () => {
      status("terminado");
      this.resize(term.cols, term.rows);
    };
    this.ws.onmessage = (ev) => {
      const [kind, data] = JSON.parse(ev.data);
      if (kind === "stdout") term.write(data);
      else if (kind === "disconnect") status("session ended");
    };
    this.ws.onclose = () => status("disconnected", true);
  }

  // The page fits the terminal before connect() makes the socket, so a
  // resize may come with no socket yet; the socket's open sends the size.
  send(message) {
    if (this.ws?.readyState === WebSocket.OPEN) this.ws.send(JSON.stringify(message));
  }

  input(text) {
    this.send(["stdin", text]);
  }

  binary(text) {
    this.send(["stdin", text]);
  }

  resize(cols, rows) {
    this.send(["set_size", rows, cols]);
  }

  retryNow() {}
}

let shownSessions = [];
const NEW_TAB = "+tab";
const END_SESSION = "-end";

// The picker lists the open sessions and "new session"; when the tab shows
// none of them, a placeholder is selected, so that any choice is a change.
function showSessions(all) {
  const sessions = all.filter((s) => !s.eof);
  shownSessions = sessions;
  picker.replaceChildren();
  const current = sessions.some((s) => s.session_id === place.session);
  if (!current) {
    const none = new Option("(none)", "-", true, true);
    none.disabled = true;
    picker.add(none);
  }
  for (const s of sessions) picker.add(new Option(sessionLabel(s), s.session_id));
  picker.add(new Option("new session", ""));
  picker.add(new Option("new tab", NEW_TAB));
  if (current) {
    picker.add(new Option("end session", END_SESSION));
    picker.value = place.session;
  }
}

// "45s", "2m05s", "1h02m", "3d04h", as ls words it.
function idleText(seconds) {
  const two = (n) => String(Math.floor(n)).padStart(2, "0");
  if (seconds < 60) return `${seconds}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m${two(seconds % 60)}s`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h${two((seconds % 3600) / 60)}m`;
  return `${Math.floor(seconds / 86400)}d${two((seconds % 86400) / 3600)}h`;
}

// "2 work: vim notes.txt (idle 3m05s)": the number and name as ls shows
// them, and the title; exec's sessions, which have no number, by their
// shell.
function sessionLabel(s) {
  const shell = s.shell.slice(s.shell.lastIndexOf("/") + 1);
  const who = [s.number > 0 ? String(s.number) : `(${shell})`, s.name].filter(Boolean).join(" ");
  const title = s.title ? `: ${s.title}` : "";
  return `${who}${title} (idle ${idleText(s.idle || 0)}${s.eof ? ", ended" : ""})`;
}

// The picker's "new tab" opens another tab with a fresh link; its "end
// session" ends the session this tab shows, once the person has said yes:
// a key that moves through the list must not end one.
function pick(value) {
  if (value === NEW_TAB) {
    link.newTab();
    return showSessions(shownSessions);
  }
  if (value !== END_SESSION) return link.switchTo(value);
  const session = place.session;
  picker.value = session;
  if (confirm(`End session ${session}? Its shell and everything running in it are stopped.`)) link.end(session);
}

const terminado = params.get("peer") === "terminado";
const link = terminado ? new TerminadoLink() : new TirnLink();

if (terminado) {
  picker.parentElement.hidden = true;
} else {
  const asked = params.get("session");
  if (asked && asked !== place.session) place.set(asked, null);
  if (params.has("session") || location.hash) {
    params.delete("session");
    const rest = params.toString();
    history.replaceState(null, "", location.pathname + (rest ? `?${rest}` : ""));
  }
  picker.addEventListener("focus", () => link.send({ type: "list" }));
  picker.addEventListener("change", () => pick(picker.value));
  // Cancel goes back to the session the tab was showing, if it still runs.
  document.getElementById("full-cancel").addEventListener("click", () => {
    fullPanel.hidden = true;
    link.full = false;
    const back = link.previous;
    if (back && shownSessions.some((s) => s.session_id === back)) return link.switchTo(back);
    status("no session: pick one above", true);
  });
  setUpSearch();
}

// The search box in the header.
function setUpSearch() {
  const box = document.getElementById("search");
  const text = document.getElementById("search-text");
  const opener = document.getElementById("search-open");
  const find = (back) => {
    if (!text.value) return;
    const found = back ? search.findPrevious(text.value) : search.findNext(text.value);
    text.style.borderColor = found ? "" : "#e5a50a";
  };
  const open = () => {
    box.hidden = false;
    opener.hidden = true;
    text.focus();
    text.select();
  };
  const close = () => {
    box.hidden = true;
    opener.hidden = false;
    search.clearDecorations();
    term.clearSelection();
    term.focus();
  };
  opener.addEventListener("click", open);
  document.getElementById("search-next").addEventListener("click", () => find(false));
  document.getElementById("search-prev").addEventListener("click", () => find(true));
  document.getElementById("search-close").addEventListener("click", close);
  text.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter") find(ev.shiftKey);
    else if (ev.key === "Escape") close();
    else return;
    ev.preventDefault();
  });
  // Ctrl-Shift-F in the terminal opens it; the shell never sees the key.
  term.attachCustomKeyEventHandler((ev) => {
    if (ev.type !== "keydown" || !ev.ctrlKey || !ev.shiftKey || ev.code !== "KeyF") return true;
    ev.preventDefault();
    open();
    return false;
  });
}

term.onData((text) => link.input(text));
term.onBinary((text) => link.binary(text));
new ResizeObserver(fitWindow).observe(screen);
fitWindow();
window.addEventListener("online", () => link.retryNow());
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") link.retryNow();
});

link.connect();
term.focus();
window.tirnConsole = { term, link, fit, search, replaying: () => replaying > 0, copies: () => copies };
