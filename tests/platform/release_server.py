#!/usr/bin/env python3
"""A release server for the updater's tests: HTTPS (and plain HTTP) on 127.0.0.1.

    release_server.py ROOT CERT KEY

Serves the files under ROOT on two free ports and prints "HTTPS_PORT HTTP_PORT" once both
listen. Besides plain files it answers:
    /redirect?to=URL     302 to URL
    /truncate/NAME       the file NAME with its full Content-Length, then only half of it
    /endless             200 with no length, zeros until the client gives up
    /status/CODE         an empty answer with that status
It runs until its standard input closes (the test's end), or until it is killed.
"""
import http.server
import os
import ssl
import sys
import threading
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif url.path.startswith("/truncate/"):
            with open(os.path.join(self.directory, url.path[len("/truncate/"):]), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/endless":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = bytes(64 * 1024)
            try:
                for _ in range(16 * 1024):  # 1 GiB at most
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
        elif url.path.startswith("/status/"):
            self.send_response(int(url.path[len("/status/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that refuse our certificate end the handshake; that is expected


def main():
    root, cert, key = sys.argv[1:4]
    handler = lambda *a, **kw: Handler(*a, directory=root, **kw)
    secure = Server(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake happens in the request's thread, so a client that stalls blocks no one.
    secure.socket = context.wrap_socket(secure.socket, server_side=True, do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(secure.server_address[1], plain.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
