"""The chat robots' side of a webhook, for the simulator's receiver at hooks.sim.test.

The receiver tells which service a hook URL belongs to by its path, as the real services lay
them out, and answers as that service does: HTTP 200 with an error code in the body for a
message it refuses (DingTalk, WeCom, Feishu), "ok": false for Telegram, a short text for Slack.

    /robot/send?access_token=T      DingTalk  {"errcode": 0, "errmsg": "ok"}
    /open-apis/bot/v2/hook/T        Feishu    {"StatusCode": 0, ..., "code": 0, "msg": "success"}
    /cgi-bin/webhook/send?key=T     WeCom     {"errcode": 0, "errmsg": "ok"}
    /bot<token>/sendMessage         Telegram  {"ok": true, "result": {...}}
    /services/T/B/X                 Slack     ok
    anything else                   generic   {"ok": true}

The fleet scenario's "robot" object sets up the robot (every key optional):

    "secret":  "SEC..."   DingTalk and Feishu check the signature made with it, and refuse a
                          missing or wrong one, or a timestamp more than an hour away
    "keyword": "text"     DingTalk refuses a message whose text does not contain it

Each service's length limit is checked too (WeCom 2,048 bytes, Telegram 4,096 characters).
"""

import base64
import hashlib
import hmac
import json
import time
import urllib.parse

MORE = ", more: [https://open.dingtalk.com/document/robots/custom-robot-access]"
HOUR_MS = 3600 * 1000


def _sign(key, message):
    return base64.b64encode(hmac.new(key.encode(), message.encode(), hashlib.sha256).digest()).decode()


def dingtalk_sign(secret, timestamp_ms):
    return _sign(secret, f"{timestamp_ms}\n{secret}")


def feishu_sign(secret, timestamp_s):
    return _sign(f"{timestamp_s}\n{secret}", "")


def _fresh(timestamp_ms):
    return abs(time.time() * 1000 - timestamp_ms) <= HOUR_MS


def _dingtalk(query, message, robot):
    def refused(errmsg):
        return {"json": {"errcode": 310000, "errmsg": errmsg + MORE}}, errmsg

    secret = robot.get("secret")
    if secret:
        params = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
        stamp, sign = params.get("timestamp", ""), params.get("sign", "")
        if not stamp.isdigit() or not _fresh(int(stamp)):
            return refused("invalid timestamp")
        if not hmac.compare_digest(sign, dingtalk_sign(secret, int(stamp))):
            return refused("sign not match")
    text = (message.get("text") or {}).get("content", "")
    if robot.get("keyword") and robot["keyword"] not in text:
        return refused("keywords not in content")
    return {"json": {"errcode": 0, "errmsg": "ok"}}, None


def _feishu(message, robot):
    secret = robot.get("secret")
    if secret:
        stamp, sign = str(message.get("timestamp", "")), message.get("sign", "")
        if not stamp.isdigit() or not _fresh(int(stamp) * 1000) or \
                not hmac.compare_digest(sign, feishu_sign(secret, int(stamp))):
            msg = "sign match fail or timestamp is not within one hour from current time"
            return {"json": {"code": 19021, "data": {}, "msg": msg}}, msg
    return {"json": {"StatusCode": 0, "StatusMessage": "success", "code": 0, "data": {}, "msg": "success"}}, None


def _wecom(message):
    text = (message.get("text") or {}).get("content", "")
    if len(text.encode()) > 2048:
        msg = "content exceed max length 2048"
        return {"json": {"errcode": 40058, "errmsg": msg}}, msg
    return {"json": {"errcode": 0, "errmsg": "ok"}}, None


def _telegram(message):
    text = message.get("text", "")
    if len(text.encode("utf-16-le")) // 2 > 4096:
        msg = "Bad Request: message is too long"
        return {"status": 400, "json": {"ok": False, "error_code": 400, "description": msg}}, msg
    return {"json": {"ok": True, "result": {"message_id": 1, "text": text}}}, None


def answer(path, query, body, robot):
    """(response, refusal): the answer the service at this path gives, and why it refused
    the message (None when it took it)."""
    try:
        message = json.loads(body.decode("utf-8"))
    except ValueError:
        message = None
    if not isinstance(message, dict) and not path.startswith("/services/"):
        if isinstance(message, list):  # the generic receiver takes any JSON
            return {"json": {"ok": True}}, None
        return {"status": 400, "body": "bad json"}, "bad json"
    try:
        if path == "/robot/send":
            return _dingtalk(query, message, robot)
        if path.startswith("/open-apis/bot/v2/hook/"):
            return _feishu(message, robot)
        if path == "/cgi-bin/webhook/send":
            return _wecom(message)
        if path.startswith("/bot") and path.endswith("/sendMessage"):
            return _telegram(message)
    except (AttributeError, TypeError, KeyError):
        # A body shaped for another service: refused as the services refuse a malformed one.
        return {"status": 400, "body": "malformed message"}, "malformed message"
    if path.startswith("/services/"):
        return {"body": "ok", "content_type": "text/html"}, None
    return {"json": {"ok": True}}, None
