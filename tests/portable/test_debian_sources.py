"""scripts/debian-sources.py: the deb-src entry (and the test root's deb entry) repeat the
system's own Debian entries, whatever mirror and form they are written in."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "debian-sources.py")


def entries(files, *args, skip=None):
    """Runs the script over a root holding FILES (path under etc/apt -> text); SKIP names
    one of them as the file the caller writes to."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "etc/apt/sources.list.d"))
        with open(os.path.join(root, "etc/os-release"), "w") as f:
            f.write('PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nVERSION_CODENAME=bookworm\n')
        for name, text in files.items():
            with open(os.path.join(root, "etc/apt", name), "w") as f:
                f.write(textwrap.dedent(text))
        if skip:
            args += ("--skip", os.path.join(root, "etc/apt", skip))
        out = subprocess.run([sys.executable, SCRIPT, *args], env={**os.environ, "TG_APT_ROOT": root},
                             capture_output=True, text=True, check=True).stdout
    return [dict(line.split(": ", 1) for line in stanza.splitlines())
            for stanza in out.strip().split("\n\n") if stanza]


class DebianSources(unittest.TestCase):
    def test_forms_and_filters(self):
        # name | files | expected stanzas (URIs, Suites, Components, Signed-By)
        cases = [
            ("one-line with options, a provider's mirror",
             {"sources.list": """\
                # the image's own repository, a local path here
                deb [arch=amd64 signed-by=/usr/share/keyrings/k.gpg] file:/srv/provider/debian/ bookworm main contrib
                deb-src file:/srv/provider/debian/ bookworm main
                deb file:/srv/provider/debian-security bookworm-security main
                """},
             [("file:/srv/provider/debian/", "bookworm", "main contrib", "/usr/share/keyrings/k.gpg"),
              ("file:/srv/provider/debian-security", "bookworm-security", "main", None)]),
            ("deb822: several suites, a disabled stanza, a third-party repository",
             {"sources.list.d/debian.sources": """\
                Types: deb deb-src
                # a comment inside the stanza
                URIs: file:/srv/a/debian
                Suites: bookworm bookworm-updates
                Components: main
                Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

                Types: deb
                URIs: file:/srv/b/debian
                Suites: bookworm
                Components: main
                Enabled: no
                """,
              "sources.list.d/vendor.list": "deb file:/srv/vendor/apt stable main\n",
              "sources.list.d/old.list.disabled": "deb file:/srv/c/debian bookworm main\n"},
             [("file:/srv/a/debian", "bookworm bookworm-updates", "main",
               "/usr/share/keyrings/debian-archive-keyring.gpg")]),
            ("the same entry in both forms is given once",
             {"sources.list": "deb file:/srv/a/debian bookworm main\n",
              "sources.list.d/a.sources": "Types: deb\nURIs: file:/srv/a/debian\n"
                                          "Suites: bookworm\nComponents: main\n"},
             [("file:/srv/a/debian", "bookworm", "main", None)]),
            ("no entry of this release", {"sources.list": "deb file:/srv/a/debian trixie main\n"}, []),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                got = entries(files)
                self.assertEqual([(e["URIs"], e["Suites"], e["Components"], e.get("Signed-By")) for e in got],
                                 expected)
                self.assertTrue(all(e["Types"] == "deb-src" for e in got), got)

    def test_type_deb_and_skipped_file(self):
        files = {"sources.list": "deb file:/srv/a/debian bookworm main\n",
                 "sources.list.d/traffic-guard-deb-src.sources":
                     "Types: deb\nURIs: file:/srv/stale/debian\nSuites: bookworm\nComponents: main\n"}
        got = entries(files, "--type", "deb", skip="sources.list.d/traffic-guard-deb-src.sources")
        self.assertEqual([(e["Types"], e["URIs"]) for e in got], [("deb", "file:/srv/a/debian")])


if __name__ == "__main__":
    unittest.main()
