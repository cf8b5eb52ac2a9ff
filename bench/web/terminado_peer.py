#!/usr/bin/python3
"""The peer of the web console's benchmark: Debian's python3-terminado
serving the console's own page (tools/devhost/webconsole/page, with ?peer=terminado)
and a bash login shell per WebSocket, on 127.0.0.1 and a free port.

    terminado_peer.py WEB_DIR     prints the page's URL, serves until killed
"""
import sys

import tornado.httpserver
import tornado.ioloop
import tornado.netutil
import tornado.web
from terminado import TermSocket, UniqueTermManager

# The same files the console serves, from the same places
# (tools/devhost/webconsole/web_assets.cpp lists them).
FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/console.js": ("console.js", "text/javascript; charset=utf-8"),
    "/xterm.mjs": ("node_modules/@xterm/xterm/lib/xterm.mjs", "text/javascript; charset=utf-8"),
    "/xterm.css": ("node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"),
    "/addon-fit.mjs": ("node_modules/@xterm/addon-fit/lib/addon-fit.mjs", "text/javascript; charset=utf-8"),
    "/addon-unicode11.mjs": (
        "node_modules/@xterm/addon-unicode11/lib/addon-unicode11.mjs",
        "text/javascript; charset=utf-8",
    ),
    "/addon-search.mjs": ("node_modules/@xterm/addon-search/lib/addon-search.mjs", "text/javascript; charset=utf-8"),
    "/favicon.svg": ("favicon.svg", "image/svg+xml"),
}


class PageFile(tornado.web.RequestHandler):
    def initialize(self, web_dir):
        self.web_dir = web_dir

    def get(self):
        name, content_type = FILES[self.request.path]
        with open(f"{self.web_dir}/{name}", "rb") as f:
            self.set_header("Content-Type", content_type)
            self.set_header("Cache-Control", "no-store")
            self.write(f.read())


def main():
    web_dir = sys.argv[1]
    manager = UniqueTermManager(shell_command=["/bin/bash", "-l"])
    routes = [(path, PageFile, {"web_dir": web_dir}) for path in FILES]
    routes.append((r"/websocket", TermSocket, {"term_manager": manager}))
    app = tornado.web.Application(routes)
    sockets = tornado.netutil.bind_sockets(0, "127.0.0.1")
    server = tornado.httpserver.HTTPServer(app)
    server.add_sockets(sockets)
    port = sockets[0].getsockname()[1]
    print(f"http://127.0.0.1:{port}/?peer=terminado", flush=True)
    tornado.ioloop.IOLoop.current().start()


if __name__ == "__main__":
    main()
