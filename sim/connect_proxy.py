#!/usr/bin/python3
"""A small HTTP CONNECT proxy that brings the service's fixed host name to the local simulator.

The client always asks for swas.cn-hongkong.aliyuncs.com:443; this proxy tunnels exactly that
target to 127.0.0.1:<simulator port> and refuses every other one, so nothing leaves the machine.

    connect_proxy.py --target-port 40123 --port-file proxy.port [--auth user:pass] [--log proxy.jsonl]
                     [--allow swas.cn-beijing.aliyuncs.com ...]

--allow adds more host names (port 443) that go to the same simulator port: the fleet
simulator answers every regional host and the webhook host on one port.

Each CONNECT is recorded as one JSON line (target, whether credentials came, verdict).
"""

import argparse
import base64
import json
import os
import socket
import socketserver
import threading

HOST = "swas.cn-hongkong.aliyuncs.com"


class Handler(socketserver.StreamRequestHandler):
    # Unbuffered, so that no byte of the tunnel is left behind in a read buffer.
    rbufsize = 0

    def handle(self):
        srv = self.server
        self.request.settimeout(30)
        line = self.rfile.readline(8192).decode("latin-1").rstrip("\r\n")
        headers = {}
        while True:
            h = self.rfile.readline(8192)
            if h in (b"\r\n", b"\n", b""):
                break
            name, _, value = h.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        parts = line.split()
        method, target = (parts[0], parts[1]) if len(parts) >= 2 else ("", "")
        auth = headers.get("proxy-authorization")
        entry = {"request_line": line, "target": target, "credentials": auth is not None}

        def refuse(status, reason, extra=""):
            entry["verdict"] = status
            srv.record(entry)
            self.wfile.write(f"HTTP/1.1 {status} {reason}\r\n{extra}Content-Length: 0\r\n"
                             "Connection: close\r\n\r\n".encode())

        if srv.auth is not None and auth != "Basic " + base64.b64encode(srv.auth.encode()).decode():
            return refuse(407, "Proxy Authentication Required",
                          'Proxy-Authenticate: Basic realm="sim"\r\n')
        if method != "CONNECT":
            return refuse(405, "Method Not Allowed")
        if target not in {f"{h}:443" for h in srv.hosts}:
            return refuse(403, "Forbidden")
        try:
            upstream = socket.create_connection(("127.0.0.1", srv.target_port), timeout=10)
        except OSError:
            return refuse(502, "Bad Gateway")
        entry["verdict"] = 200
        srv.record(entry)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        self.relay(upstream)

    def relay(self, upstream):
        client = self.request
        upstream.settimeout(None)
        client.settimeout(None)
        def pump(src, dst):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        t.start()
        pump(client, upstream)
        t.join(timeout=30)
        upstream.close()


class Proxy(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, target_port, auth, log_path, hosts=(HOST,)):
        self.target_port, self.auth, self.log_path = target_port, auth, log_path
        self.hosts = set(hosts)
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)

    def record(self, entry):
        if self.log_path:
            with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--target-port", type=int, required=True, help="the simulator's port on 127.0.0.1")
    ap.add_argument("--port-file")
    ap.add_argument("--auth", help="user:pass the proxy demands")
    ap.add_argument("--log")
    ap.add_argument("--allow", action="append", default=[], help="another host name to tunnel")
    args = ap.parse_args()
    proxy = Proxy(args.target_port, args.auth, args.log, [HOST, *args.allow])
    port = proxy.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"CONNECT proxy on 127.0.0.1:{port} -> 127.0.0.1:{args.target_port}", flush=True)
    try:
        proxy.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
