"""Notices by mail, delivered to the simulator's SMTP receiver on 127.0.0.1.

Mail always travels encrypted and the server's certificate is checked against the test CA
(SSL_CERT_FILE), as for every HTTPS call. Each case sends one message with the test-only
driver, which loads a configuration file and sends through its [email] table.
"""

import base64
import email
import email.policy
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ.get("TG_SOURCE_DIR", "../.."), "sim"))
import harness  # noqa: E402

SEND_MAIL = os.environ.get("TG_SEND_MAIL")
STANDIN = os.environ.get("TG_STANDIN")
H = None

USER, PASSWORD = "tg@example.test", "s3cret-Pa55"
SUBJECT = "traffic-guard: 2 stopped, 1 warning — 流量不足"
# A lone dot would end the message early and a leading one would be eaten, unless the
# sender doubles them; a long line needs soft breaks; "=" and trailing space need encoding.
BODY = ("stop: i-1 (cn-hongkong) has 9.5 GiB left of 1 TiB\n"
        ".\n"
        ".hidden by a careless sender\n"
        "流量包剩余 9.5 GiB, threshold = 10 GiB \n"
        + "x" * 200 + "\n")


def setUpModule():
    global H
    H = harness.Harness()


def tearDownModule():
    H.close()


def write_config(url, user=True, password=PASSWORD):
    d = os.path.join(H.dir, f"conf-{len(os.listdir(H.dir))}")
    os.makedirs(d)
    path = os.path.join(d, "tg.toml")
    login = f'user = "{USER}"\npassword = "{password}"\n' if user else ""
    with open(path, "w") as f:
        f.write('access_key_id = "AK"\naccess_key_secret = "SK"\n'
                '[[instance]]\nregion = "cn-hongkong"\nid = "i-1"\nthreshold = "10 GiB"\n'
                'action = "notify"\n'
                f'[email]\nurl = "{url}"\nfrom = "{USER}"\n'
                f'to = ["ops@example.test", "oncall@example.test"]\n{login}')
    os.chmod(path, 0o600)
    return path


def send(config, env=None, limit_ms=None, subject=SUBJECT, body=BODY):
    e = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SSL_CERT_FILE": H.certs["ca"], **(env or {})}
    e = {k: v for k, v in e.items() if v is not None}
    args = [SEND_MAIL, config, subject, body] + ([str(limit_ms)] if limit_ms else [])
    return subprocess.run(args, env=e, capture_output=True, text=True, timeout=60)


@unittest.skipUnless(SEND_MAIL, "TG_SEND_MAIL is not set (run through ctest)")
class Delivery(unittest.TestCase):
    def test_arrives_over_starttls_and_implicit_tls(self):
        rx = H.smtp_receiver(user=USER, password=PASSWORD)
        for scheme, port, tls in [("smtp", rx.smtp_port, "starttls"),
                                  ("smtps", rx.smtps_port, "implicit")]:
            with self.subTest(scheme):
                before = len(rx.messages())
                r = send(write_config(f"{scheme}://127.0.0.1:{port}"))
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                got = rx.messages()[before:]
                self.assertEqual(len(got), 1)
                m = got[0]
                self.assertEqual((m["tls"], m["user"], m["mail_from"], m["rcpt_to"]),
                                 (tls, USER, USER, ["ops@example.test", "oncall@example.test"]))
                self.assertTrue(m["ehlo"])
                self.assertTrue(all(len(line) <= 78 for line in m["data"].split("\r\n")))
                self.assertNotIn("\n", m["data"].replace("\r\n", ""))
                msg = email.message_from_string(m["data"], policy=email.policy.default)
                self.assertEqual(msg["Subject"], SUBJECT)
                self.assertEqual(msg["From"], f"traffic-guard <{USER}>")
                self.assertEqual(msg["To"], "ops@example.test, oncall@example.test")
                self.assertEqual(msg["Auto-Submitted"], "auto-generated")
                self.assertRegex(msg["Message-ID"], r"^<[0-9a-f]+\.[0-9a-f]{16}@example\.test>$")
                self.assertIsNotNone(msg["Date"].datetime)
                self.assertEqual(msg.get_content_type(), "text/plain")
                self.assertEqual(msg.get_content_charset(), "utf-8")
                self.assertEqual(msg.get_content().replace("\r\n", "\n"), BODY)

    def test_without_login(self):
        rx = H.smtp_receiver()
        r = send(write_config(f"smtps://127.0.0.1:{rx.smtps_port}", user=False))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual([m["user"] for m in rx.messages()], [None])

    def test_refusals_say_why_and_send_nothing(self):
        plain = H.smtp_receiver(starttls=False, user=USER, password=PASSWORD)
        good = H.smtp_receiver(user=USER, password=PASSWORD)
        other = H.smtp_receiver(wrong_host=True)
        cases = [
            ("server without STARTTLS", f"smtp://127.0.0.1:{plain.smtp_port}", PASSWORD, {},
             "the server offers no STARTTLS, and mail is never sent unencrypted (use smtps:// "
             "if it takes TLS from the start)", plain),
            ("wrong password", f"smtps://127.0.0.1:{good.smtps_port}", "not-" + PASSWORD, {},
             "the server refused the user name or password (server answered 535)", good),
            ("certificate of an unknown CA", f"smtps://127.0.0.1:{good.smtps_port}", PASSWORD,
             {"SSL_CERT_FILE": None},
             "tls: failed to verify certificate: x509: certificate signed by unknown authority",
             good),
            ("certificate for another name", f"smtps://127.0.0.1:{other.smtps_port}", PASSWORD, {},
             "tls: failed to verify certificate: x509: cannot validate certificate for "
             "127.0.0.1 because it doesn't contain any IP SANs", other),
        ]
        for name, url, password, env, cause, rx in cases:
            with self.subTest(name):
                r = send(write_config(url, password=password), env=env)
                self.assertEqual((r.returncode, r.stderr), (1, f"mail through {url}: {cause}\n"))
                self.assertEqual(rx.messages(), [])
        # Nothing secret was even offered to the server that would not encrypt.
        self.assertTrue(plain.sessions())
        for s in plain.sessions():
            self.assertNotIn("AUTH", s["commands"])
            self.assertNotIn("MAIL", s["commands"])

    def test_a_silent_server_is_given_up_at_the_limit(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen()  # connections complete, but no greeting ever comes
            url = f"smtp://127.0.0.1:{listener.getsockname()[1]}"
            r = send(write_config(url), limit_ms=1500)
        self.assertEqual((r.returncode, r.stderr), (1, f"mail through {url}: timed out after 1.5s\n"))

    def test_trace_shows_the_dialogue_but_no_credentials(self):
        rx = H.smtp_receiver(user=USER, password=PASSWORD)
        r = send(write_config(f"smtp://127.0.0.1:{rx.smtp_port}"), env={"DEBUG": "acs"})
        self.assertEqual(r.returncode, 0, r.stderr)
        trace = r.stdout + r.stderr
        self.assertIn("> STARTTLS", trace)
        self.assertRegex(trace, r"> AUTH (PLAIN|LOGIN)")
        self.assertIn("> MAIL FROM:<tg@example.test>", trace)
        secrets = [PASSWORD, base64.b64encode(PASSWORD.encode()).decode(),
                   base64.b64encode(f"\0{USER}\0{PASSWORD}".encode()).decode()]
        for secret in secrets:
            self.assertNotIn(secret, trace)



@unittest.skipUnless(STANDIN, "TG_STANDIN is not set (run through ctest)")
class FromTheTool(unittest.TestCase):
    def test_test_notice_goes_by_mail_and_a_refusal_is_reported(self):
        rx = H.smtp_receiver(user=USER, password=PASSWORD)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "SSL_CERT_FILE": H.certs["ca"]}
        cases = [(PASSWORD, 0, "email: delivered\n"),
                 ("wrong", 2, "email: failed: mail through smtps://127.0.0.1:{port}: the server "
                              "refused the user name or password (server answered 535)\n")]
        for password, rc, out in cases:
            with self.subTest(password=password):
                before = len(rx.messages())
                conf = write_config(f"smtps://127.0.0.1:{rx.smtps_port}", password=password)
                r = subprocess.run([STANDIN, "--config", conf, "--test-notify"], env=env,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout), (rc, out.format(port=rx.smtps_port)), r.stderr)
                got = rx.messages()[before:]
                self.assertEqual(len(got), 1 if rc == 0 else 0)
                if got:
                    msg = email.message_from_string(got[0]["data"], policy=email.policy.default)
                    self.assertIn("test", msg["Subject"])
                    self.assertNotIn(PASSWORD, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
