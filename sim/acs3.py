"""Server-side check of an ACS3-HMAC-SHA256 signed request.

Written from the service's published signing rules, without looking at the client's code, so
that the simulator does not repeat the client's mistakes:

    verdict = verify(method, path, raw_query, headers, body, secrets)
    if not verdict.ok: answer 400 with verdict.code / verdict.message
"""

import hashlib
import hmac
import re
import urllib.parse
from dataclasses import dataclass, field

ALGORITHM = "ACS3-HMAC-SHA256"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()

_AUTH_RE = re.compile(
    r"^ACS3-HMAC-SHA256 Credential=(?P<id>[^,]*),SignedHeaders=(?P<signed>[^,]*),"
    r"Signature=(?P<sig>[0-9a-f]*)$")


@dataclass
class Verdict:
    ok: bool
    code: str = ""
    message: str = ""
    status: int = 400
    access_key_id: str = ""
    canonical_request: str = ""
    string_to_sign: str = ""


def _encode(raw: bytes) -> str:
    # RFC 3986 unreserved characters stay, everything else is %XX with upper-case hex.
    return urllib.parse.quote_from_bytes(raw, safe="-_.~")


def parse_query(raw_query: str) -> list:
    """The query as (name bytes, value bytes) pairs, decoded the way a form decoder does
    ('+' is a space)."""
    pairs = []
    if not raw_query:
        return pairs
    for part in raw_query.split("&"):
        if part == "":
            continue
        name, _, value = part.partition("=")
        pairs.append((urllib.parse.unquote_to_bytes(name.replace("+", " ")),
                      urllib.parse.unquote_to_bytes(value.replace("+", " "))))
    return pairs


def canonical_query(pairs) -> str:
    return "&".join(_encode(k) + "=" + _encode(v) for k, v in sorted(pairs))


def canonical_request(method, path, pairs, headers, signed_names, payload_hash) -> str:
    """headers: list of (name, value) as received; signed_names: lower-case names."""
    lines = [method, path or "/", canonical_query(pairs)]
    for name in signed_names:
        values = [v.strip() for n, v in headers if n.lower() == name]
        lines.append(name + ":" + ",".join(sorted(values)))
    return "\n".join(lines) + "\n\n" + ";".join(signed_names) + "\n" + payload_hash


def sign(secret: str, string_to_sign: str) -> str:
    return hmac.new(secret.encode("utf-8"), string_to_sign.encode("utf-8"),
                    hashlib.sha256).hexdigest()


def verify(method, path, raw_query, headers, body: bytes, secrets: dict) -> Verdict:
    """headers: list of (name, value) pairs as received. secrets: access key id -> secret."""
    auth = [v for n, v in headers if n.lower() == "authorization"]
    if len(auth) != 1:
        return Verdict(False, "MissingAuthorization", "Authorization header is missing.")
    m = _AUTH_RE.match(auth[0])
    if not m:
        return Verdict(False, "IncompleteSignature",
                       "The request signature does not conform to Aliyun standards.")
    key_id = m.group("id")
    if key_id not in secrets:
        return Verdict(False, "InvalidAccessKeyId.NotFound", "Specified access key is not found.",
                       status=404, access_key_id=key_id)
    signed = m.group("signed").split(";")
    if signed != sorted(signed) or any(n != n.lower() for n in signed):
        return Verdict(False, "IncompleteSignature", "Signed headers are not sorted lower-case names.",
                       access_key_id=key_id)
    for required in ("host", "x-acs-action", "x-acs-content-sha256", "x-acs-date",
                     "x-acs-signature-nonce", "x-acs-version"):
        if required not in signed:
            return Verdict(False, "IncompleteSignature", f"Header {required} is not signed.",
                           access_key_id=key_id)
    payload_hash = hashlib.sha256(body).hexdigest()
    sent_hash = [v for n, v in headers if n.lower() == "x-acs-content-sha256"]
    if sent_hash != [payload_hash]:
        return Verdict(False, "InvalidParameter.ContentSHA256",
                       "x-acs-content-sha256 does not match the body.", access_key_id=key_id)
    creq = canonical_request(method, path, parse_query(raw_query), headers, signed, payload_hash)
    sts = ALGORITHM + "\n" + hashlib.sha256(creq.encode("utf-8")).hexdigest()
    expected = sign(secrets[key_id], sts)
    verdict = Verdict(True, access_key_id=key_id, canonical_request=creq, string_to_sign=sts)
    if not hmac.compare_digest(expected, m.group("sig")):
        verdict.ok = False
        verdict.code = "SignatureDoesNotMatch"
        verdict.message = "Specified signature does not match our calculation."
    return verdict
