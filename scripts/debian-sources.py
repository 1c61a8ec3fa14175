#!/usr/bin/env python3
"""Prints the system's own Debian entries of this release as deb822 stanzas of one type.

    python3 scripts/debian-sources.py [--type deb|deb-src] [--skip FILE]

Reads /etc/apt/sources.list, sources.list.d/*.list (one-line form) and sources.list.d/*.sources
(deb822), as apt does, and keeps the deb entries whose suite is this release's code name or
one of its pockets (bookworm, bookworm-updates, bookworm-security, ...): whichever mirror the
system uses, the result names it, with the same suites, components and key. The type printed
is deb-src by default. FILE, the one the caller writes the result to, is not read.
TG_APT_ROOT reads another root (tests).
"""
import argparse
import glob
import os

parser = argparse.ArgumentParser()
parser.add_argument("--type", choices=("deb", "deb-src"), default="deb-src")
parser.add_argument("--skip")
args = parser.parse_args()
root = os.environ.get("TG_APT_ROOT", "/")
skip = os.path.realpath(args.skip) if args.skip else None


def codename():
    for name in ("etc/os-release", "usr/lib/os-release"):
        try:
            with open(os.path.join(root, name)) as f:
                for line in f:
                    key, _, value = line.strip().partition("=")
                    if key == "VERSION_CODENAME":
                        return value.strip("\"'")
        except FileNotFoundError:
            pass
    return ""


def one_line_entries(text):
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = line.split()
        kind, words = words[0], words[1:]
        options = {}
        if words and words[0].startswith("["):
            # Options sit between brackets, with or without spaces after "[" and before "]".
            opts = []
            while words:
                w = words.pop(0)
                opts.append(w)
                if w.endswith("]"):
                    break
            for opt in " ".join(opts).strip("[] ").split():
                key, _, value = opt.partition("=")
                options[key.lower()] = value
        if kind != "deb" or len(words) < 2:
            continue
        yield {
            "uris": [words[0]],
            "suites": [words[1]],
            "components": words[2:],
            "signed-by": options.get("signed-by", ""),
            "enabled": "yes",
        }


def deb822_entries(text):
    stanzas, fields, last = [], {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, last = {}, None
        elif line[0] in " \t" and last:
            fields[last] += "\n" + line
        else:
            key, _, value = line.partition(":")
            last = key.strip().lower()
            fields[last] = value.strip()
    for f in stanzas:
        if "deb" not in f.get("types", "").split():
            continue
        yield {
            "uris": f.get("uris", "").split(),
            "suites": f.get("suites", "").split(),
            "components": f.get("components", "").split(),
            "signed-by": f.get("signed-by", ""),
            "enabled": f.get("enabled", "yes").lower(),
        }


def entries():
    base = os.path.join(root, "etc/apt")
    files = [os.path.join(base, "sources.list")]
    files += sorted(glob.glob(os.path.join(base, "sources.list.d/*.list")))
    files += sorted(glob.glob(os.path.join(base, "sources.list.d/*.sources")))
    for name in files:
        if skip and os.path.realpath(name) == skip:
            continue
        try:
            with open(name) as f:
                text = f.read()
        except FileNotFoundError:
            continue
        parse = deb822_entries if name.endswith(".sources") else one_line_entries
        yield from parse(text)


def main():
    release = codename()
    if not release:
        return
    out, seen = [], set()
    for e in entries():
        suites = [s for s in e["suites"] if s == release or s.startswith(release + "-")]
        if e["enabled"] == "no" or not suites or not e["uris"] or not e["components"]:
            continue
        key = (tuple(e["uris"]), tuple(suites), tuple(e["components"]))
        if key in seen:
            continue
        seen.add(key)
        stanza = ["Types: " + args.type, "URIs: " + " ".join(e["uris"]),
                  "Suites: " + " ".join(suites), "Components: " + " ".join(e["components"])]
        if e["signed-by"]:
            stanza.append("Signed-By: " + e["signed-by"])
        out.append("\n".join(stanza))
    print("\n\n".join(out))


main()
