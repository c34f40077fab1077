#!/usr/bin/env python3
"""Which release of each CPython line lists a change: CPython's release notes (Misc/NEWS, every
release with its date) as Debian's python3.X-doc packages carry them (whatsnew/changelog.html).

    release_notes.py NUMBER|TEXT... [--lines 3.13 3.14 3.15]

For each argument, a gh issue number (`154719`, `gh-154719`) or a text to look for (case
ignored), prints every entry that names it: the line, the release that lists it, that release's
date, and the entry's first words. A change a line's notes do not list is not in any release of
that line up to the package's own. The packages are fetched once (apt-get download from the
Debian suite the oracle uses, ORACLE_DEBIAN_SUITE, default testing; nothing is installed) into
$ORACLE_HOME (default ~/.cache/tulo-oracle)/release-notes-SUITE; delete it to fetch again.
"""
import argparse
import glob
import gzip
import html
import os
import re
import subprocess
import sys

SUITE = os.environ.get("ORACLE_DEBIAN_SUITE", "testing")
HOME = os.environ.get("ORACLE_HOME") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tulo-oracle")
ROOT = os.path.join(HOME, f"release-notes-{SUITE}")


def mirror():
    """The Debian archive this machine's apt uses, as the oracle finds it."""
    if os.environ.get("ORACLE_DEBIAN_MIRROR"):
        return os.environ["ORACLE_DEBIAN_MIRROR"]
    for path in ["/etc/apt/sources.list"] + glob.glob("/etc/apt/sources.list.d/*"):
        try:
            text = open(path, encoding="utf-8", errors="replace").read()
        except OSError:
            continue
        for line in text.splitlines():
            m = re.search(r"((?:https?|ftp)://[^\] ]+/debian/?)(\s|$)", line)
            if m and not line.lstrip().startswith("#"):
                return m.group(1)
    sys.exit("release_notes: no Debian archive in /etc/apt/sources.list*; set ORACLE_DEBIAN_MIRROR")


def notes_file(line):
    return os.path.join(ROOT, "root", "usr", "share", "doc", f"python{line}", "html", "whatsnew", "changelog.html.gz")


def fetch(lines):
    missing = [v for v in lines if not os.path.exists(notes_file(v))]
    if not missing:
        return
    os.makedirs(os.path.join(ROOT, "lists", "partial"), exist_ok=True)
    os.makedirs(os.path.join(ROOT, "apt", "archives", "partial"), exist_ok=True)
    os.makedirs(os.path.join(ROOT, "debs"), exist_ok=True)
    sources = os.path.join(ROOT, "sources.list")
    with open(sources, "w") as f:
        f.write(f"deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] {mirror()} {SUITE} main\n")
    apt = ["-qq", "-o", f"Dir::Etc::sourcelist={sources}", "-o", "Dir::Etc::sourceparts=-",
           "-o", f"Dir::State::Lists={ROOT}/lists", "-o", f"Dir::Cache={ROOT}/apt", "-o", "APT::Sandbox::User=root",
           "-o", "Acquire::Languages=none"]
    print(f"release_notes: fetching python{', python'.join(missing)} documentation from Debian {SUITE}",
          file=sys.stderr)
    subprocess.run(["apt-get"] + apt + ["update"], check=True, stdout=sys.stderr)
    debs = os.path.join(ROOT, "debs")
    subprocess.run(["apt-get"] + apt + ["download"] + [f"python{v}-doc" for v in missing], check=True, cwd=debs,
                   stdout=sys.stderr)
    for v in missing:
        for deb in glob.glob(os.path.join(debs, f"python{v}-doc_*.deb")):
            subprocess.run(["dpkg", "-x", deb, os.path.join(ROOT, "root")], check=True)
        if not os.path.exists(notes_file(v)):
            sys.exit(f"release_notes: python{v}-doc holds no whatsnew/changelog.html")


def entries(line):
    """(release, date, entry text) of every entry of a line's notes, newest release first."""
    with gzip.open(notes_file(line), "rt", encoding="utf-8") as f:
        page = f.read()
    release = date = None
    for part in re.split(r"(<h2>.*?</h2>)", page):
        if part.startswith("<h2>"):
            release, date = html.unescape(re.sub(r"<[^>]+>", "", part)).replace("\u00b6", "").strip(), None
            continue
        text = html.unescape(re.sub(r"<[^>]+>", "", part))
        m = re.search(r"Release date:\s*(\S+)", text)
        if m:
            date = m.group(1)
        for entry in re.split(r"\n(?=(?:gh|bpo)-\d+:)", text):
            if re.match(r"(?:gh|bpo)-\d+:", entry):
                yield release, date, " ".join(entry.split())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("what", nargs="+", help="gh issue numbers or texts")
    ap.add_argument("--lines", nargs="+", default=["3.13", "3.14", "3.15"])
    a = ap.parse_args()
    fetch(a.lines)
    wanted = []
    for w in a.what:
        m = re.fullmatch(r"(?:gh-)?(\d+)", w)
        wanted.append((w, re.compile(rf"\bgh-{m.group(1)}\b") if m else re.compile(re.escape(w), re.I)))
    for w, pattern in wanted:
        found = False
        for line in a.lines:
            for release, date, entry in entries(line):
                if pattern.search(entry):
                    found = True
                    print(f"{w}: {line}: {release} ({date}): {entry[:160]}")
        if not found:
            print(f"{w}: listed by no release of {', '.join(a.lines)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
