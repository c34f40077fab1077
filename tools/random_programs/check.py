"""Compiling a directory of programs with tulo and judging each file against CPython.

Shared by run.py (batches of generated programs) and reduce.py (candidates of one program).
By default every file is judged against the exact release of the target
(tools/release_judge/releases.py: the build the release follows by default, and per code object
the other build where a listed release-note change's shape is there). A verdict is
(class, key, detail):

    same                 tulo's .pyc is the exact release's (Debian's bytes where its code
                         objects are the target's, else the structure of the build the release
                         follows there), or both refuse
    differs              key: the first differing code-object field (co_code, co_linetable, ...)
    wrong-release        tulo matches only the build the exact release does not follow there;
                         key: that build and the listed change (or "no listed change")
    tulo-refuses         CPython compiles it; key: tulo's message, names and positions normalised
    tulo-accepts         tulo writes a .pyc, CPython refuses; key: CPython's message normalised
    crash                tulo died of a signal; key: the signal
    internal-error       tulo exited 101; key: its message normalised
    hang                 tulo did not finish in time
    for-reading          the two builds differ where no listed change explains it (or changes of
                         both sides meet in one code object), and tulo matches one of them: not
                         judged; the program must be read (a listed change, or a fault)
    reference-disagreement  the reference builds themselves fail on the file (both of them), or
                         the judge could not compare it: not tulo's fault

Every record also carries `reasons`: why the two builds of the target differ on the file (the
listed changes by their key in releases.py, "libm", "primary-crash", "unlisted", ...), which the
run's summary counts per reason.

source="both" (or "debian", "pyodide", "native") is for diagnosis only, no verdict on the
target: `oracle VERSION tree` with that ORACLE_SOURCE, where "both" passes a file that matches
either reference.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_TULO = os.path.join(ROOT, "build", "release", "tulo")
FAIL_CLASSES = ("differs", "wrong-release", "tulo-refuses", "tulo-accepts", "crash", "internal-error", "hang")
OTHER_CLASSES = ("for-reading", "reference-disagreement")
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import releases  # noqa: E402
DEFAULT_ORACLE = releases.ORACLE
TAGS = {"3.12": "cpython-312", "3.13": "cpython-313", "3.14": "cpython-314", "3.15": "cpython-315"}
# Where the two reference interpreters of a target disagree, the one the target follows: 3.12.14
# follows pyodide's 3.12.7 (not 3.12.1), 3.13.15 is Debian's build. 3.14.5 and 3.15.0rc2 lie
# between their two (3.15.0rc2 sides with rc1 on some points, with 3.15.0 on others, e.g. the
# trailing blanks of f-string debug text), so there a fault needs both to agree.
PRIMARY = {"3.12": "pyodide", "3.13": "debian"}
SUMMARY_RE = re.compile(r"^cpython-3\d+ \(.*\): (\d+) files: (.*)$", re.M)


def pyc_path(src, version):
    d, base = os.path.split(src)
    return os.path.join(d, "__pycache__", f"{os.path.splitext(base)[0]}.{TAGS[version]}.pyc")


# ----- normalising messages into keys -----------------------------------------------------------
def normalise(msg):
    """A message without the parts that vary between programs: names, numbers, positions."""
    m = msg.strip()
    m = re.sub(r" at byte range \d+\.\.\d+", "", m)
    m = re.sub(r" \([^()]*, line \d+\)$", "", m)
    m = re.sub(r"\bline \d+", "line N", m)
    m = re.sub(r"'[^']*'", "'N'", m)
    m = re.sub(r'"[^"]*"', '"N"', m)
    m = re.sub(r"`[^`]*`", "`N`", m)
    m = re.sub(r"\b\d+\b", "N", m)
    return m[:160]


def tulo_message(line):
    """The message part of a `tulo: failed to compile PATH: MESSAGE` line."""
    m = re.match(r"tulo: (?:failed to compile )?(.*?\.py): (.*)$", line)
    msg = m.group(2) if m else line
    return re.sub(r"^failed to parse Python source: ", "", msg)


def internal_error_line(msg):
    """The line of a failed run that says what broke, without the file's path (a broken
    invariant fails its file with "tulo: internal error in PATH: ..." and the run goes on)."""
    lines = [l for l in msg.splitlines() if l.startswith("tulo: internal error")]
    line = lines[-1] if lines else (msg.splitlines()[-1] if msg else "")
    return re.sub(r"^tulo: internal error in .*?\.py: ", "tulo: internal error: ", line)


def slug(key):
    s = re.sub(r"[^A-Za-z0-9_.=-]+", "_", key).strip("_")
    return (s or "none")[:70]


# ----- running tulo ----------------------------------------------------------------------------
def run_tulo(tulo, version, paths, timeout):
    """(status, stderr) of one tulo run: status is 'ok' (0 or 1), 'internal' (101), 'crash:SIGNAME'
    or 'hang'."""
    cmd = [tulo, "compile", "-q", "-j", "1", "--python-version", version] + paths
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        return "hang", (e.stderr or b"").decode("utf-8", "replace")
    err = p.stderr.decode("utf-8", "replace")
    if p.returncode < 0:
        try:
            name = signal.Signals(-p.returncode).name
        except ValueError:
            name = f"signal {-p.returncode}"
        return "crash:" + name, err
    if p.returncode == 101:
        return "internal", err
    if p.returncode in (0, 1):
        return "ok", err
    return f"exit{p.returncode}", err


def refusals(stderr):
    """{path: message} from tulo's failure lines."""
    out = {}
    for line in stderr.splitlines():
        m = re.match(r"tulo: failed to compile (.*?\.py): (.*)$", line)
        if m:
            out[m.group(1)] = tulo_message(line)
    return out


def compile_files(tulo, version, files, timeout=120, file_timeout=30):
    """Compile files (all in one directory) with tulo. Returns {path: (outcome, message)} where
    outcome is 'written', 'refused', 'crash:SIG', 'internal', 'hang'. A run that crashes, hangs
    or fails internally is followed by one run per file not yet written, so that one bad file
    costs only itself."""
    result = {}
    if not files:
        return result
    status, err = run_tulo(tulo, version, files, timeout)
    ref = refusals(err)
    if status == "ok":
        for f in files:
            result[f] = ("written", "") if os.path.exists(pyc_path(f, version)) else ("refused", ref.get(f, "no .pyc, no message"))
        return result
    for f in files:
        if os.path.exists(pyc_path(f, version)):
            result[f] = ("written", "")
            continue
        st, e = run_tulo(tulo, version, [f], file_timeout)
        if st == "ok":
            result[f] = ("written", "") if os.path.exists(pyc_path(f, version)) else ("refused", refusals(e).get(f, e.strip()))
        else:
            msg = "\n".join(l for l in e.splitlines() if l.strip())[-2000:]
            result[f] = (st, msg)
    return result


# ----- running the oracle -----------------------------------------------------------------------
def run_oracle(oracle, version, root, files=None, source="both", timeout=1800):
    """(ok, stdout, stderr) of `oracle VERSION tree ROOT [FILES]`; ok is False when the oracle
    did not get to its summary (a reference interpreter failed)."""
    releases.require_oracle(oracle)
    env = dict(os.environ, ORACLE_SOURCE=source)
    cmd = [oracle, version, "tree", root] + (files or [])
    # output to files, not pipes: node (pyodide) exits before a pipe has taken all its output
    with tempfile.TemporaryFile() as fo, tempfile.TemporaryFile() as fe:
        try:
            subprocess.run(cmd, stdout=fo, stderr=fe, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            return False, "", "oracle timed out"
        fo.seek(0)
        fe.seek(0)
        out = fo.read().decode("utf-8", "replace")
        err = fe.read().decode("utf-8", "replace")
    return bool(SUMMARY_RE.search(out)), out, err


def oracle_error(err):
    """The line that tells why an oracle run failed (not its compile warnings)."""
    lines = [l for l in err.splitlines() if l.strip() and not l.startswith(" ") and "Warning:" not in l]
    return (lines or ["oracle failed"])[-1][:300]


PAIRS = {"3.12": ("native", "pyodide"), "3.13": ("pyodide", "debian"), "3.14": ("pyodide", "debian"),
         "3.15": ("pyodide", "debian")}
BIG_PROGRAM, BIG_PROGRAM_SECONDS = 100_000, 180
FAST = {"3.12": "native", "3.13": "debian", "3.14": "debian", "3.15": "debian"}
PASSING = ("bytes", "structure", "both-reject", "both", "pass")


def merge_statuses(sa, sb, la, lb):
    """One (status, detail) from each interpreter's, as the oracle's `both` would report it."""
    if sa[0] == "oracle-failed" and sb[0] == "oracle-failed":
        return sa
    if sa[0] == "oracle-failed":
        return sb if sb[0] not in PASSING else (f"{lb} only", "")
    if sb[0] == "oracle-failed":
        return sa if sa[0] not in PASSING else (f"{la} only", "")
    hits = [label for label, st in ((la, sa), (lb, sb)) if st[0] in PASSING]
    status = "pass" if len(hits) == 2 else f"{hits[0]} only" if hits else "neither"
    if status == "pass":
        return status, ""
    found = [(f"{la} and {lb}", sa)] if sa == sb else [(la, sa), (lb, sb)]
    return status, "\n".join(f"{label}: {st}" + (f"\n{d}" if d else "") for label, (st, d) in found)


def oracle_statuses(oracle, version, files, source):
    """{path: (status, detail)} from `oracle tree` over files (one directory); where the reference
    interpreter fails, the files are halved until the failing ones are found, which get
    ('oracle-failed', its error). Programs past BIG_PROGRAM bytes go alone, with a time limit of
    their own: a reference can take many minutes over one of them (Debian's 3.15.0)."""
    big = [f for f in files if len(files) > 1 and os.path.getsize(f) > BIG_PROGRAM]
    if big:
        res = {}
        for f in big:
            res.update(oracle_statuses(oracle, version, [f], source))
        small = [f for f in files if f not in res]
        if small:
            res.update(oracle_statuses(oracle, version, small, source))
        return res
    timeout = BIG_PROGRAM_SECONDS if len(files) == 1 else 1800
    ok, out, err = run_oracle(oracle, version, os.path.dirname(files[0]), files, source, timeout=timeout)
    if ok:
        return parse_tree(out, files)
    if len(files) == 1:
        return {files[0]: ("oracle-failed", oracle_error(err))}
    # The usual culprit is the largest program (a parser's stack): try it alone first.
    largest = max(files, key=os.path.getsize)
    alone = oracle_statuses(oracle, version, [largest], source)
    if alone[largest][0] == "oracle-failed":
        others = [f for f in files if f != largest]
        alone.update(oracle_statuses(oracle, version, others, source))
        return alone
    half = len(files) // 2
    res = oracle_statuses(oracle, version, files[:half], source)
    res.update(oracle_statuses(oracle, version, files[half:], source))
    return res


def parse_tree(out, files):
    """{path: (status, detail)} for every path in files; files the oracle does not mention passed
    silently ('bytes', 'both-reject' or 'both')."""
    res = {f: ("pass", "") for f in files}
    known = set(files)
    blocks = re.split(r"^--- ", out, flags=re.M)
    for b in blocks[1:]:
        head, _, rest = b.partition("\n")
        m = re.match(r"(.*?\.py): (.*)$", head)
        if not m or m.group(1) not in known:
            continue
        detail = rest
        detail = re.sub(r"\n*cpython-3\d+ \(.*\): \d+ files: .*\n\d+ passed, \d+ failed\s*$", "", detail)
        res[m.group(1)] = (m.group(2).strip(), detail.strip("\n"))
    return res


def ref_messages(oracle, version, files, timeout=600):
    """CPython's error message for each file it refuses (default interpreter of the target)."""
    if not files:
        return {}
    with tempfile.TemporaryDirectory(prefix="tulo-rp-ref-") as d:
        env = dict(os.environ)
        env.pop("ORACLE_SOURCE", None)
        with tempfile.TemporaryFile() as fe:
            try:
                subprocess.run([oracle, version, "ref", d] + files, stdout=subprocess.DEVNULL, stderr=fe,
                               timeout=timeout, env=env)
            except subprocess.TimeoutExpired:
                return {}
            fe.seek(0)
            err = fe.read().decode("utf-8", "replace")
    out = {}
    for line in err.splitlines():
        for f in files:
            if line.startswith(f + ": "):
                out[f] = line[len(f) + 2:]
    return out


# ----- verdicts ---------------------------------------------------------------------------------
def differs_key(detail):
    m = re.search(r"^\S.*?: (co_\w+)(?: differs|\[| length)", detail, re.M)
    if m:
        return m.group(1)
    if "header" in detail:
        return "header"
    return detail.splitlines()[0][:60] if detail else "differs"


def split_refs(detail):
    """[(label, status, text)] of an either() detail: one entry per reference, or one for both."""
    out = []
    label = r"(?:native|pyodide|debian)(?: [\d.a-z]+)?"
    for part in re.split(rf"^(?={label}(?: and {label})?: )", detail, flags=re.M):
        m = re.match(rf"({label}(?: and {label})?): (\S+)\n?(.*)", part, re.S)
        if m:
            out.append((m.group(1), m.group(2), m.group(3).strip("\n")))
    return out


def single_verdict(status, detail, outcome, msg):
    """The verdict for one comparison status against one reference."""
    if status in ("bytes", "structure", "both-reject", "both", "pass"):
        return "same", "", detail
    if status == "missing":
        return "tulo-refuses", normalise(msg), msg
    if status == "ref-error":
        return "tulo-accepts", normalise(detail), detail
    if status == "differs":
        m = re.match(r"header ([0-9a-f]{32}) != ([0-9a-f]{32})", detail)
        if m and m.group(1)[:16] == m.group(2)[:16] and m.group(1)[24:] == m.group(2)[24:] and \
                abs(int.from_bytes(bytes.fromhex(m.group(1)[16:24]), "little")
                    - int.from_bytes(bytes.fromhex(m.group(2)[16:24]), "little")) == 1:
            # the source's modification time one second off: pyodide's file system rounds it
            return "reference-disagreement", "header timestamp off by one", detail
        return "differs", differs_key(detail), detail
    if status == "bad-pyc":
        return "differs", "bad-pyc", detail
    return "differs", status, detail


def libm_rounding(detail):
    """Is the difference a folded float or complex constant a few units in the last place off?
    (pyodide's libm rounds pow and friends otherwise than glibc, which the targets use.)"""
    m = re.match(r".*?co_consts\[\d+\] \('(float|complex)', '(.*?)'\) != \('(float|complex)', '(.*?)'\)$",
                 detail.splitlines()[0] if detail else "")
    if not m or m.group(1) != m.group(3):
        return False
    try:
        a, b = complex(m.group(2)), complex(m.group(4))
    except ValueError:
        return False
    return a != b and abs(a - b) <= 1e-12 * max(abs(a), abs(b))


def verdict(status, detail, outcome, msg, version):
    """(class, key, detail, cpython_accepts) for one file from its oracle status and tulo's outcome.
    cpython_accepts is True/False, or None where the two references disagree."""
    if status.endswith(" only"):
        return "same", "one reference", detail, outcome == "written"
    if status == "neither":
        parts = split_refs(detail)
        if len(parts) == 1:
            cls, key, det = single_verdict(parts[0][1], parts[0][2], outcome, msg)
            return cls, key, det, parts[0][1] != "ref-error"
        verdicts = [single_verdict(st, text, outcome, msg) + (label, st) for label, st, text in parts]
        primary = PRIMARY.get(version)
        for cls, key, det, label, st in verdicts:
            if primary and label.startswith(primary):
                # the target follows this interpreter where the pair disagrees
                if label.startswith("pyodide") and libm_rounding(det):
                    return "reference-disagreement", "float rounding of pyodide's libm", detail, True
                return cls, key, detail, st != "ref-error"
        if len({(v[0], v[1]) for v in verdicts}) == 1:
            cls, key, det, label, st = verdicts[0]
            return cls, key, detail, st != "ref-error"
        keys = [f"{c}:{k}" if k else c for c, k, _, _, _ in verdicts]
        return "reference-disagreement", " / ".join(keys), detail, None
    cls, key, det = single_verdict(status, detail, outcome, msg)
    if status == "pass":
        accepts = outcome == "written"
    else:
        accepts = status != "ref-error"
    return cls, key, det, accepts


def reading_key(rec, version):
    """The key of a for-reading file: why the builds differ and which build tulo matches."""
    why = [r for r in rec.get("reasons") or [] if r in releases.FOR_READING] or ["unlisted"]
    rule = rec.get("rule") or ""
    if rec["cls"] == "same" and " of " in rule:
        follows = "tulo follows " + rule.split(" of ", 1)[1]
    else:
        follows = "tulo " + (rec.get("key") or "").split(";")[0]
    return f"{why[0]}; {follows}"


def release_verdicts(version, files, comp, sample=1):
    """{path: record} of files tulo wrote or refused, judged by releases.py against the exact
    release of the target."""
    work = tempfile.mkdtemp(prefix="tulo-rp-judge-")
    try:
        recs = releases.judge(version, files, {f: comp[f] for f in files}, work=work, sample=sample)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out = {}
    for f in files:
        r = recs[f]
        outcome, msg = comp[f]
        cls, key = r["cls"], r.get("key") or ""
        detail = r.get("detail") or ""
        if set(r.get("reasons") or []) & set(releases.FOR_READING) and cls in ("same", "wrong-release"):
            key = reading_key(r, version)
            cls = "for-reading"
        if r.get("reading"):
            detail = (detail + "\n" if detail else "") + "where the builds differ:\n" + r["reading"]
        if r.get("reasons"):
            detail = "builds differ: " + "; ".join(releases.reason_text(version, x) for x in r["reasons"]) + \
                ("\n" + detail if detail else "")
        out[f] = dict(cls=cls, key=key, detail=detail, tulo=outcome, tulo_message=msg,
                      cpython_accepts=r.get("cpython_accepts"), status=r.get("rule") or "",
                      reasons=list(r.get("reasons") or []), primary=r.get("primary", True))
    return out


def judge(tulo, version, files, oracle=DEFAULT_ORACLE, source="release", messages=False, timeout=120,
          oracle_needed=True, prefilter=None, sample=1):
    """{path: record} for files (all in one directory, no __pycache__ yet). A record has class,
    key, detail, tulo (outcome), tulo_message, cpython_accepts, reasons (why the target's two
    builds differ on it; release judging only), and for files both refuse same_message (when
    messages=True). Also returns a note ('' or why the comparison had to use a single
    reference). source: "release" (the exact release of the target; sample: 1 sends every file to
    both builds, N > 1 every N-th file Debian's build settles, 0 none), or an ORACLE_SOURCE for
    `oracle tree` ("both": either reference)."""
    comp = compile_files(tulo, version, files, timeout=timeout)
    records, checked = {}, []
    for f in files:
        outcome, msg = comp[f]
        if outcome in ("written", "refused"):
            if prefilter is not None and not prefilter(outcome, msg):
                records[f] = dict(cls="filtered", key="", detail="", tulo=outcome, tulo_message=msg, cpython_accepts=None)
                continue
            checked.append(f)
            continue
        cls = "crash" if outcome.startswith("crash") else "internal-error" if outcome == "internal" else \
            "hang" if outcome == "hang" else "internal-error"
        key = outcome.split(":", 1)[1] if outcome.startswith("crash") else \
            ("timeout" if outcome == "hang" else normalise(internal_error_line(msg) or outcome))
        records[f] = dict(cls=cls, key=key, detail=msg, tulo=outcome, tulo_message=msg, cpython_accepts=None)
    note = ""
    if checked and not oracle_needed:
        for f in checked:
            records[f] = dict(cls="unchecked", key="", detail="", tulo=comp[f][0], tulo_message=comp[f][1],
                              cpython_accepts=None)
        return records, note
    if checked and source == "release":
        records.update(release_verdicts(version, checked, comp, sample))
        both_reject = [f for f in checked if records[f]["cls"] == "same" and comp[f][0] == "refused"]
        checked = []
    else:
        both_reject = []
    if checked:
        statuses = oracle_statuses(oracle, version, checked, source) if source != "both" else None
        if source == "both":
            root = os.path.dirname(checked[0])
            # The pair's native-speed interpreter first (narrowed to the files it fails on, which
            # is cheap at native speed): a file it passes passes the pair too, and only the rest
            # go to both (the wasm build takes seconds for a large program).
            fast = FAST[version]
            first = oracle_statuses(oracle, version, checked, fast)
            if any(st[0] == "oracle-failed" for st in first.values()):
                note = "interpreters run apart: " + next(st[1] for st in first.values() if st[0] == "oracle-failed")
            settled = {f: st for f, st in first.items() if st[0] in PASSING}
            # Files the fast one failed on would fail the pair's run too, and large ones are slow:
            # both go to the other interpreter alone.
            rest = [f for f in checked if f not in settled and first[f][0] != "oracle-failed"
                    and os.path.getsize(f) <= BIG_PROGRAM]
            big = [f for f in checked if f not in settled and f not in rest]
            la, lb = PAIRS[version]
            ok, out, err = run_oracle(oracle, version, root, rest, source) if rest else (True, "", "")
            if ok:
                statuses = dict(settled, **parse_tree(out, rest))
            else:
                # a reference interpreter failed on some file (3.12.1 and 3.13 have compiler
                # crashes, the wasm builds run out of parser stack): the other one alone,
                # narrowed to the files it fails on, merged with the fast one's verdicts as the
                # oracle merges them
                note = "interpreters run apart: " + oracle_error(err)
                big += rest
            if big:
                slow = oracle_statuses(oracle, version, big, lb if la == fast else la)
                a, b = (first, slow) if la == fast else (slow, first)
                statuses = dict(statuses if ok else settled, **{f: merge_statuses(a[f], b[f], la, lb) for f in big})
        for f in checked:
            outcome, msg = comp[f]
            status, detail = statuses[f]
            if status == "oracle-failed":
                records[f] = dict(cls="reference-disagreement", key="reference fails: " + normalise(detail),
                                  detail=detail, tulo=outcome, tulo_message=msg, cpython_accepts=None, status=status)
                continue
            cls, key, det, accepts = verdict(status, detail, outcome, msg, version)
            records[f] = dict(cls=cls, key=key, detail=det, tulo=outcome, tulo_message=msg, cpython_accepts=accepts,
                              status=status)
            if cls == "same" and outcome == "refused":
                both_reject.append(f)
    if messages and both_reject:
        refmsg = ref_messages(oracle, version, both_reject)
        for f in both_reject:
            cm = refmsg.get(f)
            if cm is not None:
                cpy = re.sub(r"^\w+: ", "", cm)
                cpy = re.sub(r" \([^()]*, line \d+\)$", "", cpy)
                records[f]["cpython_message"] = cm
                records[f]["same_message"] = cpy.strip() == comp[f][1].strip()
    return records, note
