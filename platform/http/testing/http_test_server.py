#!/usr/bin/python3
"""HTTP(S) server and forward proxy for the tests of the HTTP client and the fetchers.

Serves the files under --root. A routes file (JSON, read on every request) changes what a
path answers: {"/path": {"status": 503, "redirect": "/other", "delay": 0.5, "pad_to": N,
"no_length": true, "announce": N, "trickle": [bytes, seconds], "stall_after": N,
"cut_after": N, "body": "text"}}. "cut_after" sends the first N bytes of a body whose whole
length was announced, then closes the connection. Every request is appended to --log as "METHOD TARGET ua=<User-Agent or ->".
--peak names a file that holds the largest number of requests that were in flight at once.
With --proxy it forwards absolute-form GETs to their origin and logs them the same way.
With --tls DIR it serves HTTPS with DIR/server.pem and DIR/server.key, making a throw-away CA
(DIR/ca.pem) and the server certificate for 127.0.0.1 with openssl when they are missing.
Prints "PORT <n>" on stdout once it listens.
"""
import argparse
import http.client
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse


def make_pki(d):
    if os.path.exists(os.path.join(d, "server.pem")):
        return
    os.makedirs(d, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=d,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=throw-away test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in two writes; without this the body waits for a delayed ACK.
    disable_nagle_algorithm = True
    server_version = "test"
    sys_version = ""

    def log_message(self, *args):
        pass

    def record(self):
        ua = self.headers.get("User-Agent", "-")
        with self.server.log_lock, open(self.server.log_path, "a") as f:
            f.write(f"{self.command} {self.path} ua={ua}\n")

    def route(self, path):
        try:
            with open(self.server.routes_path) as f:
                return json.load(f).get(path, {})
        except FileNotFoundError:
            return {}

    def do_GET(self):
        self.server.begin_request()
        try:
            self.answer()
        finally:
            self.server.end_request()

    def answer(self):
        self.record()
        if self.server.proxy:
            return self.forward()
        path = urllib.parse.urlsplit(self.path).path
        r = self.route(path)
        time.sleep(r.get("delay", 0))
        if "redirect" in r:
            self.send_response(r.get("code", 302))
            self.send_header("Location", r["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if "status" in r:
            body = r.get("body", "error page\n").encode()
            self.send_response(r["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if "body" in r:
            body = r["body"].encode()
        else:
            try:
                with open(os.path.join(self.server.root, path.lstrip("/")), "rb") as f:
                    body = f.read()
            except OSError:
                self.send_error(404)
                return
        if "pad_to" in r:
            body = body + b" " * (r["pad_to"] - len(body))
        self.send_response(200)
        if r.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(r.get("announce", len(body))))
        self.end_headers()
        self.send_body(body, r)

    def send_body(self, body, r):
        try:
            if "trickle" in r:
                size, pause = r["trickle"]
                for i in range(0, len(body), size):
                    self.wfile.write(body[i:i + size])
                    self.wfile.flush()
                    time.sleep(pause)
            elif "cut_after" in r:
                self.wfile.write(body[:r["cut_after"]])
                self.wfile.flush()
                self.close_connection = True
            elif "stall_after" in r:
                self.wfile.write(body[:r["stall_after"]])
                self.wfile.flush()
                time.sleep(r.get("stall_for", 30))
                self.wfile.write(body[r["stall_after"]:])
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def forward(self):
        u = urllib.parse.urlsplit(self.path)
        conn = http.client.HTTPConnection(u.hostname, u.port or 80, timeout=30)
        target = u.path + ("?" + u.query if u.query else "")
        conn.request("GET", target or "/")
        resp = conn.getresponse()
        body = resp.read()
        self.send_response(resp.status)
        for name in ("Location",):
            if resp.getheader(name):
                self.send_header(name, resp.getheader(name))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        conn.close()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 512
    allow_reuse_address = True
    in_flight = 0
    peak = 0

    def begin_request(self):
        with self.log_lock:
            self.in_flight += 1
            if self.in_flight > self.peak and self.peak_path:
                self.peak = self.in_flight
                with open(self.peak_path + ".tmp", "w") as f:
                    f.write(str(self.peak))
                os.replace(self.peak_path + ".tmp", self.peak_path)

    def end_request(self):
        with self.log_lock:
            self.in_flight -= 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", default=".")
    p.add_argument("--log", required=True)
    p.add_argument("--routes", default="/nonexistent")
    p.add_argument("--tls")
    p.add_argument("--proxy", action="store_true")
    p.add_argument("--peak")
    a = p.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.root, srv.log_path, srv.routes_path, srv.proxy = a.root, a.log, a.routes, a.proxy
    srv.log_lock = threading.Lock()
    srv.peak_path = a.peak
    if a.tls:
        make_pki(a.tls)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(a.tls, "server.pem"), os.path.join(a.tls, "server.key"))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    open(a.log, "a").close()
    print(f"PORT {srv.server_address[1]}", flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
