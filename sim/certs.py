#!/usr/bin/python3
"""Makes a throw-away test CA and server certificates with the openssl command-line tool.

    certs.py DIR        writes DIR/ca.pem, DIR/server.pem + server.key (for the service's
                        host name) and DIR/wrong-host.pem + wrong-host.key (same CA, other name)

The CA's key never leaves DIR; the certificates are valid for two days.
"""

import os
import subprocess
import sys

HOST = "swas.cn-hongkong.aliyuncs.com"
WRONG_HOST = "wrong-host.invalid"


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _server_cert(d, name, host):
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={host}", cwd=d)
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-sha256", "-extfile", f"{name}.ext",
             "-out", f"{name}.pem", cwd=d)


def make(d):
    """Creates the files in directory d and returns their paths."""
    os.makedirs(d, exist_ok=True)
    _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-sha256",
             "-subj", "/CN=traffic-guard test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _server_cert(d, "server", HOST)
    _server_cert(d, "wrong-host", WRONG_HOST)
    return {k: os.path.join(d, f) for k, f in {
        "ca": "ca.pem", "cert": "server.pem", "key": "server.key",
        "wrong_cert": "wrong-host.pem", "wrong_key": "wrong-host.key"}.items()}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    for path in make(sys.argv[1]).values():
        print(path)
