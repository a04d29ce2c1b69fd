"""A release server for the updater's tests: python3 release_server.py PORT PIDFILE."""
import http.server
import os
import sys

PACKAGE = bytes(range(256)) * 4096  # 1 MiB


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/missing.deb":
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/teapot.deb":
            self.send_response_only(418, "")
            self.end_headers()
        elif path == "/truncated.deb":
            self.send_response(200)
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.end_headers()
            self.wfile.write(PACKAGE[: len(PACKAGE) // 2])
        elif path.startswith("/nolength/"):
            self.send_response(200)
            self.end_headers()
            for i in range(0, len(PACKAGE), 65536):
                self.wfile.write(PACKAGE[i : i + 65536])
                self.wfile.flush()
        else:
            self.send_response(200)
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.end_headers()
            self.wfile.write(PACKAGE)


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
