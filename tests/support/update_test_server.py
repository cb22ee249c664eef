#!/usr/bin/python3
"""HTTPS stand-in for the update server, for the tests.

    update_test_server.py --root DIR --cert server.crt --key server.key

Listens on 127.0.0.1 on a port the OS chooses and prints it (digits only) as the first line of its
standard output. Serves the files below --root for GET (paths that leave the folder, and missing
files, are 404). A first path segment changes how the rest is served:

    /slow/PATH        the file in small pieces, 0.2 s apart
    /truncated/PATH   announces the whole length, sends half, and closes
    /http-redirect/PATH   302 to the same path over plain http
    /stall/PATH       announces the length, sends nothing, waits 30 s
    /error-huge/PATH  answers 500 with a 256 MiB error page (sent until the client stops reading)

Stops on SIGTERM or when its standard input closes.
"""
import argparse
import http.server
import os
import signal
import socketserver
import ssl
import sys
import threading
import time


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        mode = ""
        for m in ("slow", "truncated", "http-redirect", "stall", "error-huge"):
            if path.startswith("/" + m + "/"):
                mode, path = m, path[len(m) + 1:]
                break
        if mode == "error-huge":
            size, chunk = 256 * 1024 * 1024, b"<p>erro interno</p>\n" * 50000
            self.send_response(500)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            try:
                while sent < size:
                    piece = chunk[: size - sent]
                    self.wfile.write(piece)
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            self.close_connection = True
            return
        if mode == "http-redirect":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d%s" % (self.server.server_address[1], path))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        root = os.path.realpath(self.server.root)
        full = os.path.realpath(os.path.join(root, path.lstrip("/")))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(full, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "stall":
            time.sleep(30)
            return
        if mode == "slow":
            step = max(1, len(data) // 10)
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(0.2)
            return
        self.wfile.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.root = args.root

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)

    def watch_stdin():
        try:
            while sys.stdin.read(1):
                pass
        except (OSError, ValueError):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    main()
