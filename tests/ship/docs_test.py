#!/usr/bin/python3
"""docs_test.py -- the exit statuses as the programs' --help, the manual pages and the README give
them: kestrun's table in the README and kestrun(1) say the same; every status kestrun-cli and
kestrun-publish name in their help is in their manual page, and the other way round."""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written beside the sources
from ship_common import check, run


def roff_text(line):
    """A line of a manual page's source as it reads: fonts, quotes and dashes resolved."""
    line = re.sub(r"^\.(B|I|BR|RB|IR|RI|BI|IB)\s+", "", line)
    for code, text in (("\\(dq", '"'), ("\\(lq", '"'), ("\\(rq", '"'), ("\\-", "-"), ("\\e", "\\"),
                       ("\\(:u", "ü"), ("\\,", "")):
        line = line.replace(code, text)
    return line.strip()


def man_statuses(page):
    """Each status of the page's EXIT STATUS section with the text that follows it."""
    src = open(page, encoding="utf-8").read()
    section = src.split(".SH EXIT STATUS\n", 1)[1].split("\n.SH ", 1)[0]
    statuses = {}
    for item in section.split(".TP\n")[1:]:
        lines = item.strip().splitlines()
        codes = re.findall(r"\d+", lines[0])
        text = " ".join(roff_text(l) for l in lines[1:] if not l.startswith((".PP", ".\\\"")))
        for c in codes:
            statuses[int(c)] = text
    return statuses


def help_statuses(text):
    """The statuses a --help text names after "Exit status"."""
    part = text.split("Exit status", 1)[1]
    return {int(n) for n in re.findall(r"(?<![\w.])(\d{1,3})(?![\w.])", part)}


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--build-dir", required=True)
    a.add_argument("--source-dir", required=True)
    args = a.parse_args()
    man = os.path.join(args.source_dir, "doc", "man")

    # kestrun: the README's table and the manual page, status by status, word for word.
    readme = open(os.path.join(args.source_dir, "README.md"), encoding="utf-8").read()
    table = readme.split("Exit status of `kestrun`", 1)[1].split("\n\n", 2)[1]
    rows = {int(m.group(1)): m.group(2).strip() for m in re.finditer(r"^\| (\d+) \| (.*) \|$", table, re.M)}
    page = man_statuses(os.path.join(man, "kestrun.1"))
    check(rows and sorted(rows) == sorted(page), "README names %s, kestrun(1) %s" % (sorted(rows), sorted(page)))
    for code, meaning in rows.items():
        check(page[code] == meaning, "status %d: README %r, kestrun(1) %r" % (code, meaning, page[code]))

    # The console programs: what their help names, their page names.
    cli = os.path.join(args.build_dir, "src/cli/kestrun-cli")
    named = help_statuses(run([cli, "--help"]).stdout)
    for command in ("config", "update", "check", "self-update", "history"):
        own = help_statuses(run([cli, "help", command]).stdout)
        check(own <= named, "kestrun-cli help %s names %s, which --help lacks" % (command, sorted(own - named)))
        check(2 in own, "kestrun-cli help %s does not name status 2 (wrong usage)" % command)
    page = set(man_statuses(os.path.join(man, "kestrun-cli.1")))
    check(named == page, "kestrun-cli --help names %s, kestrun-cli(1) %s" % (sorted(named), sorted(page)))

    publish = os.path.join(args.build_dir, "src/cli/kestrun-publish")
    named = help_statuses(run([publish, "--help"]).stdout)
    page = set(man_statuses(os.path.join(man, "kestrun-publish.1")))
    check(named == page, "kestrun-publish --help names %s, kestrun-publish(1) %s" % (sorted(named), sorted(page)))
    print("exit statuses agree between --help, the manual pages and the README")


if __name__ == "__main__":
    main()
