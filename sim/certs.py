#!/usr/bin/python3
"""Makes a throw-away test CA and server certificates with the openssl command-line tool.

    certs.py DIR        writes DIR/ca.pem, DIR/server.pem + server.key (for the service's
                        host name), DIR/wrong-host.pem + wrong-host.key (same CA, other name)
                        and DIR/fleet.pem + fleet.key (every regional host and the webhook host)

The CA's key never leaves DIR; the certificates are valid for DAYS days (two, unless a
caller that simulates a longer time sets more).
"""

import os
import subprocess
import sys

HOST = "swas.cn-hongkong.aliyuncs.com"
WRONG_HOST = "wrong-host.invalid"
# Regions the fleet simulator serves, each at its own host name, and the webhook receiver's.
FLEET_REGIONS = ["cn-hongkong", "cn-beijing", "cn-shanghai", "cn-hangzhou", "cn-shenzhen",
                 "ap-southeast-1", "ap-southeast-3", "ap-northeast-1", "us-west-1", "us-east-1",
                 "eu-central-1", "eu-west-1"]
WEBHOOK_HOST = "hooks.sim.test"
DAYS = 2


def region_host(region):
    return f"swas.{region}.aliyuncs.com"


FLEET_HOSTS = [region_host(r) for r in FLEET_REGIONS] + [WEBHOOK_HOST]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _server_cert(d, name, host, more_hosts=()):
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={host}", cwd=d)
    names = ",".join(f"DNS:{h}" for h in [host, *more_hosts])
    with open(os.path.join(d, f"{name}.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", str(DAYS), "-sha256", "-extfile", f"{name}.ext",
             "-out", f"{name}.pem", cwd=d)


def make(d):
    """Creates the files in directory d and returns their paths."""
    os.makedirs(d, exist_ok=True)
    _openssl("req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", str(DAYS), "-sha256",
             "-subj", "/CN=traffic-guard test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    _server_cert(d, "server", HOST)
    _server_cert(d, "wrong-host", WRONG_HOST)
    _server_cert(d, "fleet", FLEET_HOSTS[0], [h for h in FLEET_HOSTS[1:] if h != HOST])
    return {k: os.path.join(d, f) for k, f in {
        "ca": "ca.pem", "cert": "server.pem", "key": "server.key",
        "fleet_cert": "fleet.pem", "fleet_key": "fleet.key",
        "wrong_cert": "wrong-host.pem", "wrong_key": "wrong-host.key"}.items()}


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: certs.py DIR")
    for path in make(sys.argv[1]).values():
        print(path)
