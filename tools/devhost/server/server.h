// "tirn-devhost server": the per-user server that owns the plugin.
//
// The first tirn-devhost command that needs the plugin starts the server
// (server_start.h) and every command talks to it instead of to a plugin of
// its own, so a session outlives the terminal and the command that opened
// it, as with tmux. The server:
//   - goes into the background at once (fork, setsid, working directory
//     "/"), and tells the command that started it on its standard output
//     either "ready" or the one line that says why it could not start;
//   - listens on the socket of the private directory (server_dir.h) and
//     refuses connections from other user ids (SO_PEERCRED), with a line in
//     its log;
//   - starts the plugin with the options it was given and answers its
//     hello; the options stay for the server's life;
//   - forwards the clients' "terminal.*" requests to the plugin, taking
//     them from the clients in turn and keeping several in flight (the
//     plugin answers in order), each under an id of its own so that two
//     clients' ids never collide, and routes each answer back under the
//     client's id; a client's waiting requests are bounded and go with it
//     when it leaves (plugin_queue.h, server_loop.h);
//   - answers its own methods (server_wire.h): its options, the clients,
//     what it knows of each session, attach/detach marks, stop, and a web
//     console for a "tirn-devhost web" for as long as that command stays
//     connected (consoles.h; the command that starts the server says how
//     to start one);
//   - reads the output of every live session itself, once, at full
//     speed, whether or not a client shows it: every byte, in order, into
//     the session's screen (screen/screen.h) and into the output it keeps
//     for the clients (output_ring.h), from which every client's reads are
//     answered, a read that waits answered as output comes (feed.cpp,
//     served_reads.cpp); the shell never stalls on a full terminal, and no
//     client takes output from under another; an attach is answered with a
//     redraw from the screen (server_wire.h);
//   - closes a session in the plugin once it has read its end, and answers
//     for it until a client closes it too, so that every client shows its
//     last byte;
//   - gives each session the size of the client most recently active in
//     it (sizes.h);
//   - remembers, per session, the cursor the last client to leave it had
//     reached, so that a client in another terminal reattaches from there;
//   - ends when the last live session has ended and no client is connected,
//     on "devhost.stop" (kill-server), on SIGTERM or SIGINT, when the
//     plugin dies, or when its directory was removed (a logout's clean-up
//     of the runtime directory); before it goes it sends every client
//     the event "devhost.ending" with the reason ("the plugin exited
//     (signal: killed)"), removes its socket and stops the plugin;
//   - keeps a log, "server.log" in the state directory, which is also its
//     standard error (so a crash report lands there too).
//
// One thread runs the server's loop: an epoll wait over the listener, the
// plugin's connection and exit, a signal descriptor and the clients, whose
// sockets are read and written without blocking; only a turn's socket
// calls are shared out among a few threads of an I/O pool that the loop
// waits for (io_pool.h). Each web console has a thread of its own beside
// it, whose tabs are clients of this loop through its own
// socket like any other: the loop never waits for a console's thread while
// it serves (a tab may be waiting for the loop), only at its end, once it
// has hung up on every client.
#pragma once

#include "devhost/cli/options.h"
#include "devhost/server/consoles.h"

namespace devhost {

// Runs the server until it ends; returns the exit status of the process.
// `consoles` starts the console a client asks for.
int runServer(const Options& given, ConsoleStart consoles);

}  // namespace devhost
