// The one table of subcommands, as tmux's cmd_entry keeps a command's name,
// arguments and action together: the command line is parsed with it, main
// dispatches by it, and the help's synopsis and list of subcommands are
// drawn from it. A test checks the man page's synopsis and list against it.
#include "devhost/cmd/commands.h"

#include "devhost/cmd/exec.h"
#include "devhost/cmd/history.h"
#include "devhost/cmd/policy.h"
#include "devhost/cmd/server.h"
#include "devhost/cmd/sessions.h"
#include "devhost/cmd/shell.h"
#include "devhost/cmd/web.h"

namespace devhost {

namespace {

int runPolicy(const Options& opts) { return ::runPolicyCommand(opts.execArgs); }

constexpr Subcommand kSubcommands[] = {
    {.name = "new",
     .alias = "shell",
     .synopsis = "[OPTIONS] [new]",
     .startsPlugin = true,
     .showsSession = true,
     .run = runShell,
     .help = "(also with no subcommand; \"shell\" is the old name) Opens a new\n"
             "session, your login shell in this directory, and shows it in\n"
             "this terminal. The window size follows this terminal. The\n"
             "session ends when its shell does (exit, or Ctrl-D at the\n"
             "prompt); closing this terminal, or ending this command by a\n"
             "signal, leaves it running like a detach.\n"
             "Ctrl-] d         detach: this command ends, the session keeps\n"
             "                 running in the server (attach returns to it)\n"
             "Ctrl-] s         the list of sessions: reattach by number (the\n"
             "                 output you missed is replayed), open a new\n"
             "                 session (n), close one (c NUMBER), detach (d)\n"
             "                 or quit (q, closing every session, after asking\n"
             "                 while any still runs); Ctrl-] d and Ctrl-] s\n"
             "                 work there too\n"
             "Ctrl-] Ctrl-]    send Ctrl-] itself\n"
             "-e KEY, --escape KEY\n"
             "                 the escape key in place of Ctrl-]: a control\n"
             "                 key as ^a or ^], or none (nothing detaches\n"
             "                 then); TIRN_DEVHOST_ESCAPE sets it for good\n"
             "--nested         open it even inside a session of tirn-devhost,\n"
             "                 which is refused otherwise (its shells have\n"
             "                 TIRN_DEVHOST set, as tmux's have TMUX)"},
    {.name = "attach",
     .synopsis = "[OPTIONS] attach [N|ID]",
     .minArgs = 0,
     .maxArgs = 1,
     .showsSession = true,
     .run = runAttach,
     .help = "Shows a running session here: number N or id ID as ls shows\n"
             "them; without one, the session left last. What came while\n"
             "nobody was attached is replayed; when more came than the\n"
             "server keeps of it, you are told how much was lost.\n"
             "Two terminals may show one session: both see its output, either\n"
             "may type. The keys, -e and --nested are those of new."},
    {.name = "ls",
     .synopsis = "ls",
     .run = runList,
     .help = "The sessions: number, id, size, time since the last input, and\n"
             "whether a terminal shows it (attached), none does (detached), or\n"
             "its output has ended. A session keeps its number until it ends;\n"
             "a new one gets the next number, counting from 1, never the\n"
             "number of one that ended (until the server itself ends)."},
    {.name = "kill",
     .synopsis = "kill N|ID",
     .minArgs = 1,
     .maxArgs = 1,
     .run = runKill,
     .help = "Closes session N or ID."},
    {.name = "kill-server",
     .synopsis = "kill-server",
     .run = runKillServer,
     .help = "Stops the server, closing every session."},
    {.name = "exec",
     .synopsis = "[OPTIONS] exec [--wait SECONDS] [-n] [--] COMMAND [ARG...]",
     .takesCommand = true,
     .startsPlugin = true,
     .run = runExec,
     .help = "Runs COMMAND in a fresh session, in this directory, and copies its\n"
             "output to standard output until it ends; no terminal needed. The words are quoted for\n"
             "the shell one by one, so write sh -c '...' for pipes and the like.\n"
             "The command's output and error output both arrive on standard\n"
             "output, as a terminal shows them. Standard input goes to the\n"
             "command through the session's terminal, and its end reaches the\n"
             "command as the terminal's end of file (echo hi | tirn-devhost exec\n"
             "-- cat). A terminal passes input on a line at a time: a line of\n"
             "more than 4095 bytes is cut short, and a command that sets the\n"
             "terminal's modes itself may see control characters act as keys.\n"
             "The shell must be a POSIX one (bash, sh, dash, zsh, ksh); exec\n"
             "refuses another. While the plugin has as many sessions as it\n"
             "takes, exec waits for one to end, so that xargs -P 8 ...\n"
             "tirn-devhost exec works.\n"
             "--wait SECONDS   how long to wait for a free session (default 5;\n"
             "                 0 gives up at once)\n"
             "-n               no input: the command's input ends at once, and\n"
             "                 standard input is not read (for exec in the\n"
             "                 background, as with ssh -n)\n"
             "Exit status: the command's own. The plugin cannot report it, so\n"
             "the shell prints it after the command on a marker line that exec\n"
             "removes. 125 when tirn-devhost could not run the command or lost\n"
             "it: a refusal (the session limit still reached after --wait, the\n"
             "session gone, a shell that is not a POSIX one), or the server or\n"
             "the plugin failed, went away or did not answer. 255 when the\n"
             "shell ended before the command did (the command ran exit, say).\n"
             "1 when writing the output failed (141 when nobody reads it any\n"
             "more)."},
    {.name = "history",
     .synopsis = "[OPTIONS] history [--session ID]",
     .startsPlugin = true,
     .run = runHistory,
     .help = "The input written to earlier sessions, newest first, one chunk a\n"
             "line: time, session, sequence number, and the bytes with control\n"
             "characters shown as ^X (^M is Enter, ^[ is Escape, ^? is\n"
             "Backspace), bytes that are not UTF-8 as \\xNN, other unprintable\n"
             "characters as \\u{XXXX}.\n"
             "--session ID     only that session"},
    // Started by the first command that needs the plugin (client/server_start.h);
    // not for people, so the help leaves it out.
    {.name = "server", .startsPlugin = true, .run = runServerCommand},
    {.name = "web",
     .synopsis = "[OPTIONS] web [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE] [--insecure-http] [--link]",
     .startsPlugin = true,
     .run = runWeb,
     .help = "The console in a web browser, served by the server while this\n"
             "command runs: prints a URL to open, and each browser tab that\n"
             "opens it is a client of the server and gets a terminal, in a\n"
             "new session or one picked from the list of open sessions (two\n"
             "tabs, or a tab and a terminal, may share one). A tab keeps its\n"
             "session across a reload or a lost connection and shows again\n"
             "what it missed. The URL works once: the page that opens it\n"
             "trades its random key for a secret of that browser tab alone\n"
             "(kept in the tab's sessionStorage, gone when the tab closes), so\n"
             "the URL left in the browser's history opens nothing. Another\n"
             "tab: \"new tab\" in the page's session list, or web --link.\n"
             "Ctrl-C ends the console; its sessions keep running in the\n"
             "server (attach, ls, kill). The page can end a session too.\n"
             "Its files are installed with the package, in\n"
             "share/tirn-terminal/web; a build tree serves its own.\n"
             "--listen ADDR:PORT   where to listen; default 127.0.0.1 and a\n"
             "                 free port. An address beyond loopback (or\n"
             "                 0.0.0.0) needs TLS, or --insecure-http.\n"
             "--tls-cert FILE --tls-key FILE\n"
             "                 serve https and wss with this PEM certificate\n"
             "                 (its chain after it) and key\n"
             "--insecure-http  serve plain http beyond loopback all the same:\n"
             "                 the keys then cross the network in clear\n"
             "--link           prints a new one-time URL of the running\n"
             "                 console (of each, when several run) and ends;\n"
             "                 it takes no other web option"},
    {.name = "policy",
     .synopsis = "[OPTIONS] policy [--] PROGRAM [ARG...]",
     .takesCommand = true,
     .run = runPolicy,
     .help = "Asks the privileged-command catalogue about one command line;\n"
             "no plugin is started, and the options change nothing."},
};

}  // namespace

std::span<const Subcommand> subcommands() { return kSubcommands; }

}  // namespace devhost
