"""One build running a script of this folder over a list of items, started again past an item it
dies on: the probe table's and the class-body judge's passes through the pyodide builds (and the
native and Debian ones, whose children die alone)."""
import json
import os
import subprocess
import tempfile

TARGET_PYTHON = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "target_python.sh")


def run_restarting(kind, minor, script, command, items, work, tag, line_of, path_of, seconds_per_item):
    """{path: record} of `SCRIPT COMMAND LIST OUT` in the build (KIND, minor) over items, LIST
    holding line_of(item) for each, OUT a JSON record with "path" per item. The build is started
    again past the first item it left without a record, whose record is {"path", "outcome":
    "crash", "message": "the build died: ..."} with the last line of its error output."""
    out = os.path.join(work, f"{tag}.jsonl")
    done = {}
    todo = list(items)
    while todo:
        listing = os.path.join(work, f"{tag}.list")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("".join(line_of(i) + "\n" for i in todo))
        if os.path.exists(out):
            os.remove(out)
        with tempfile.TemporaryFile() as err:
            try:
                p = subprocess.run([TARGET_PYTHON, minor, script, command, listing, out], stdout=subprocess.DEVNULL,
                                   stderr=err, env=dict(os.environ, KIND=kind),
                                   timeout=300 + seconds_per_item * len(todo))
                code = p.returncode
            except subprocess.TimeoutExpired:
                code = "timeout"
            err.seek(0)
            why = [l for l in err.read().decode("utf-8", "replace").splitlines() if l.strip()]
        if os.path.exists(out):
            with open(out, encoding="utf-8", errors="surrogatepass") as f:
                for line in f:
                    try:
                        rec = json.loads(line)
                    except ValueError:  # a line cut short by the death
                        break
                    done[rec["path"]] = rec
        rest = [i for i in todo if path_of(i) not in done]
        if rest:
            path = path_of(rest[0])
            done[path] = {"path": path, "outcome": "crash",
                          "message": f"the build died: {why[-1][:200] if why else f'exit status {code}'}"}
            rest = rest[1:]
        todo = rest
    return done
