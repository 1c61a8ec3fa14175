#!/usr/bin/python3
"""A small SMTP receiver for tests: mail submission as a provider's server offers it.

    smtp_receiver.py --cert mail.pem --key mail.key --log mail.jsonl [--no-starttls]
                     [--user U --password P]

It listens on two ports of 127.0.0.1 and prints "smtp 127.0.0.1:PORT smtps 127.0.0.1:PORT"
once both are ready: the first speaks plain SMTP and offers STARTTLS (unless --no-starttls),
the second speaks TLS from the first byte. It knows EHLO, HELO, STARTTLS, AUTH PLAIN and
LOGIN (only over TLS, as real servers do), MAIL, RCPT, DATA, RSET, NOOP and QUIT. With
--user, MAIL is refused until that user logged in with that password.

Every connection adds one JSON line to the log when it ends, and every message one more:

    {"kind": "session", "port": "smtp"|"smtps", "tls": bool, "commands": ["EHLO", ...]}
    {"kind": "message", "port": ..., "tls": "starttls"|"implicit"|null, "user": name|null,
     "ehlo": name, "mail_from": addr, "rcpt_to": [addr, ...], "data": text}

"data" is the message as sent, with the transparency dots removed and CRLF line ends.
"""

import argparse
import base64
import json
import socketserver
import ssl
import sys
import threading

HOST = "mail.sim.test"
MAX_LINE = 4096
MAX_MESSAGE = 1 << 20


class Closed(Exception):
    pass


class Session:
    def __init__(self, server, sock, implicit):
        self.server = server
        self.sock = sock
        self.port = "smtps" if implicit else "smtp"
        self.tls = "implicit" if implicit else None
        self.buf = b""
        self.commands = []
        self.user = None
        self.ehlo = None
        self.reset()

    def reset(self):
        self.mail_from = None
        self.rcpt_to = []

    def send(self, *lines):
        self.sock.sendall(b"".join(line.encode() + b"\r\n" for line in lines))

    def readline(self):
        while b"\r\n" not in self.buf:
            if len(self.buf) > MAX_LINE:
                raise Closed()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Closed()
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def run(self):
        self.send(f"220 {HOST} ESMTP test receiver")
        while True:
            line = self.readline()
            verb, _, arg = line.partition(" ")
            verb = verb.upper()
            # Credentials sent after an AUTH challenge are no command; they are not listed.
            self.commands.append(verb)
            handler = getattr(self, "do_" + verb, None)
            if handler is None:
                self.send("500 5.5.2 command not recognized")
            elif handler(arg) == "quit":
                return

    def do_EHLO(self, arg):
        self.ehlo = arg
        self.reset()
        lines = [HOST, "8BITMIME", "SIZE 1048576"]
        if not self.tls and self.server.starttls:
            lines.append("STARTTLS")
        if self.tls:
            lines.append("AUTH PLAIN LOGIN")
        self.send(*[f"250-{x}" for x in lines[:-1]], f"250 {lines[-1]}")

    def do_HELO(self, arg):
        self.ehlo = arg
        self.send(f"250 {HOST}")

    def do_STARTTLS(self, arg):
        if self.tls or not self.server.starttls:
            return self.send("502 5.5.1 STARTTLS not available")
        self.send("220 2.0.0 ready to start TLS")
        self.sock = self.server.context.wrap_socket(self.sock, server_side=True)
        self.tls = "starttls"
        self.buf = b""
        self.ehlo = None
        self.reset()

    def do_AUTH(self, arg):
        if not self.tls:
            return self.send("538 5.7.11 encryption required for requested authentication mechanism")
        mech, _, initial = arg.partition(" ")
        mech = mech.upper()
        if mech == "PLAIN":
            if not initial:
                self.send("334 ")
                initial = self.readline()
            try:
                _, user, password = base64.b64decode(initial).decode().split("\0")
            except Exception:
                return self.send("501 5.5.2 cannot decode")
        elif mech == "LOGIN":
            try:
                if not initial:
                    self.send("334 " + base64.b64encode(b"Username:").decode())
                    initial = self.readline()
                user = base64.b64decode(initial).decode()
                self.send("334 " + base64.b64encode(b"Password:").decode())
                password = base64.b64decode(self.readline()).decode()
            except (ValueError, UnicodeDecodeError):
                return self.send("501 5.5.2 cannot decode")
        else:
            return self.send("504 5.5.4 mechanism not supported")
        if user == self.server.user and password == self.server.password:
            self.user = user
            return self.send("235 2.7.0 authentication successful")
        self.send("535 5.7.8 authentication credentials invalid")

    def do_MAIL(self, arg):
        if self.server.user and self.user is None:
            return self.send("530 5.7.0 authentication required")
        if not arg.upper().startswith("FROM:"):
            return self.send("501 5.5.4 syntax: MAIL FROM:<address>")
        self.reset()
        self.mail_from = arg[5:].strip().split(" ")[0].strip("<>")
        self.send("250 2.1.0 ok")

    def do_RCPT(self, arg):
        if self.mail_from is None:
            return self.send("503 5.5.1 MAIL first")
        if not arg.upper().startswith("TO:"):
            return self.send("501 5.5.4 syntax: RCPT TO:<address>")
        self.rcpt_to.append(arg[3:].strip().strip("<>"))
        self.send("250 2.1.5 ok")

    def do_DATA(self, arg):
        if not self.rcpt_to:
            return self.send("503 5.5.1 RCPT first")
        self.send("354 end data with <CR><LF>.<CR><LF>")
        lines, size = [], 0
        while True:
            line = self.readline()
            if line == ".":
                break
            size += len(line) + 2
            if size > MAX_MESSAGE:
                raise Closed()
            lines.append(line[1:] if line.startswith(".") else line)
        self.server.record({"kind": "message", "port": self.port, "tls": self.tls,
                            "user": self.user, "ehlo": self.ehlo, "mail_from": self.mail_from,
                            "rcpt_to": self.rcpt_to, "data": "".join(x + "\r\n" for x in lines)})
        self.reset()
        self.send("250 2.0.0 queued")

    def do_RSET(self, arg):
        self.reset()
        self.send("250 2.0.0 ok")

    def do_NOOP(self, arg):
        self.send("250 2.0.0 ok")

    def do_QUIT(self, arg):
        self.send(f"221 2.0.0 {HOST} closing")
        return "quit"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.receiver
        sock = self.request
        sock.settimeout(30)
        session = None
        try:
            if self.server.implicit:
                sock = server.context.wrap_socket(sock, server_side=True)
            session = Session(server, sock, self.server.implicit)
            session.run()
        except (Closed, OSError, ssl.SSLError):
            pass
        finally:
            server.record({"kind": "session", "port": "smtps" if self.server.implicit else "smtp",
                           "tls": bool(session and session.tls),
                           "commands": session.commands if session else []})


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, receiver, implicit):
        super().__init__(("127.0.0.1", 0), Handler)
        self.receiver = receiver
        self.implicit = implicit


class Receiver:
    def __init__(self, args):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(args.cert, args.key)
        self.starttls = not args.no_starttls
        self.user, self.password = args.user, args.password
        self.log = args.log
        self.lock = threading.Lock()

    def record(self, entry):
        with self.lock, open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--no-starttls", action="store_true")
    p.add_argument("--user")
    p.add_argument("--password")
    args = p.parse_args()
    receiver = Receiver(args)
    servers = [Server(receiver, implicit) for implicit in (False, True)]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"smtp 127.0.0.1:{servers[0].server_address[1]} smtps 127.0.0.1:{servers[1].server_address[1]}",
          flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
