"""The user guide against the tool's own tables, and the Chinese guide against the English.

The facts come from tg-doc-facts, which prints the configuration reader's key lists and the
error-hint table as the tool is built with them.
"""
import os
import re
import subprocess
import unittest
from pathlib import Path

ROOT = Path(os.environ.get("TG_SOURCE_DIR", Path(__file__).resolve().parents[2]))
FACTS = os.environ.get("TG_DOC_FACTS")

# Each English page and the Chinese page that mirrors it.
PAGES = {
    "README.md": "README.zh-CN.md",
    "docs/configuration.md": "docs/zh-CN/configuration.md",
    "docs/fleet.md": "docs/zh-CN/fleet.md",
    "docs/operations.md": "docs/zh-CN/operations.md",
    "docs/forecast.md": "docs/zh-CN/forecast.md",
    "docs/troubleshooting.md": "docs/zh-CN/troubleshooting.md",
}
GUIDE = list(PAGES) + list(PAGES.values())

# How the key table's "Where" column names a table; the top level in either language.
TABLES = {"top": "", "顶层": "", "[[account]]": "account", "[[region]]": "region",
          "[[instance]]": "instance", "[webhook]": "webhook", "[email]": "email"}

ANCHOR = re.compile(r'<a id="([^"]+)"></a>')
LINK = re.compile(r"\]\(([^)\s]+)\)")
CODE = re.compile(r"`([^`]+)`")


def read(page):
    return (ROOT / page).read_text(encoding="utf-8")


def facts():
    out = subprocess.run([FACTS], check=True, capture_output=True, text=True).stdout
    keys, advice = set(), {}
    for line in out.splitlines():
        kind, a, b = line.split("\t")
        if kind == "key":
            keys.add((a, b))
        else:
            advice[a] = b
    return keys, advice


def table_after(text, anchor):
    """The rows of the first table after the anchor, as lists of cells, header left out."""
    start = text.index(f'<a id="{anchor}"></a>')
    rows = []
    for line in text[start:].splitlines():
        if line.startswith("|"):
            rows.append([c.strip() for c in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:]


def documented_keys(page):
    """(table, key) for every key of the key table; a top-level table counts as its key."""
    found = set()
    for cells in table_after(read(page), "every-key"):
        names = CODE.findall(cells[0])
        wheres = [w.strip().strip("`") for w in cells[1].split(",")]
        for where in wheres:
            if where not in TABLES:
                raise AssertionError(f"{page}: unknown table {where!r} in row {cells}")
            for name in names:
                found.add((TABLES[where], name))
            if TABLES[where]:
                found.add(("", TABLES[where]))
    return found


def anchors(text):
    return ANCHOR.findall(text)


class KeyTable(unittest.TestCase):
    def test_every_key_of_the_reader_is_documented_and_no_other(self):
        keys, _ = facts()
        for page in ("docs/configuration.md", "docs/zh-CN/configuration.md"):
            with self.subTest(page=page):
                documented = documented_keys(page)
                self.assertEqual(sorted(keys - documented), [], "keys the table lacks")
                self.assertEqual(sorted(documented - keys), [], "keys the reader refuses")


class ErrorHints(unittest.TestCase):
    def test_the_table_gives_each_code_the_hint_the_log_prints(self):
        _, advice = facts()
        for page in ("docs/troubleshooting.md", "docs/zh-CN/troubleshooting.md"):
            with self.subTest(page=page):
                rows = {CODE.findall(r[0])[0]: r for r in table_after(read(page), "error-codes")}
                self.assertEqual(sorted(set(advice) - set(rows)), [], "codes the table lacks")
                for code, cells in rows.items():
                    hints = CODE.findall(cells[2])
                    # A code the log gives no hint shows none, so a hint dropped from the
                    # code cannot live on in the table.
                    self.assertEqual(hints, [advice[code]] if code in advice else [], code)


class ChineseGuide(unittest.TestCase):
    def test_each_page_has_the_same_sections_in_the_same_order(self):
        for english, chinese in PAGES.items():
            with self.subTest(page=english):
                self.assertTrue(anchors(read(english)), "no sections")
                self.assertEqual(anchors(read(chinese)), anchors(read(english)))

    def test_every_section_carries_an_anchor_of_its_own(self):
        # A heading without one has no counterpart the other guide can be held to, and a
        # link to an anchor that stands twice lands on whichever comes first.
        for page in GUIDE:
            names = anchors(read(page))
            self.assertEqual(sorted({n for n in names if names.count(n) > 1}), [], page)
            lines = read(page).splitlines()
            for i, line in enumerate(lines):
                if re.match(r"#{2,3} ", line):
                    with self.subTest(page=page, heading=line):
                        self.assertRegex(lines[i - 1] if i else "", ANCHOR)


class Links(unittest.TestCase):
    def test_every_relative_link_leads_to_a_file_and_an_anchor_that_exist(self):
        pages = GUIDE + ["CONTRIBUTING.md"]
        for page in pages:
            for target in LINK.findall(read(page)):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    file = (ROOT / page).parent / path if path else ROOT / page
                    self.assertTrue(file.exists(), f"{file} is missing")
                    if anchor:
                        self.assertIn(anchor, anchors(file.read_text(encoding="utf-8")))

    def test_commands_name_scripts_that_exist_and_an_editor_every_system_has(self):
        for page in GUIDE + ["CONTRIBUTING.md"]:
            text = read(page)
            for script in re.findall(r"bash (scripts/[\w.-]+|tests/[\w/.-]+\.sh)", text):
                with self.subTest(page=page, script=script):
                    self.assertTrue((ROOT / script).is_file())
            # RPM systems have no "editor" command.
            self.assertNotRegex(text, r"(^|sudo |\s)editor /", page)


if __name__ == "__main__":
    unittest.main()
