"""The marshal streams of probe modules on both sides: tulo's, and a target's reference build
writing each as a fresh process would (../release_judge/fresh.py). Shared by the probe tables
of this folder (name_places.py, dead_code.py, warning_places.py, folds.py, finally_copies.py,
made_names.py), and their 3.12 fixtures."""
import os
import subprocess
import sys

from interpreters import interpreters

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "release_judge"))
import releases  # noqa: E402

BATCH = 500


def tulo_streams(tulo, version, work, names, sources):
    """Writes each source (bytes) as WORK/NAME, compiles them with tulo in batches and returns
    tulo's stream of each (after the 16-byte header), or None where tulo refused it."""
    for name, data in zip(names, sources):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    for start in range(0, len(names), BATCH):
        subprocess.run([tulo, "compile", "-q", "--python-version", version] + names[start:start + BATCH], cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tag = "cpython-3" + version.split(".")[1]
    out = []
    for name in names:
        path = os.path.join(work, "__pycache__", name[:-3] + f".{tag}.pyc")
        if os.path.exists(path):
            with open(path, "rb") as f:
                out.append(f.read()[16:])
        else:
            out.append(None)
    return out


def fresh_streams(version, names, sources, cwd=None):
    """The target's reference build's stream of each source compiled as the file NAME in a
    fresh process, or None where it does not compile."""
    fresh = releases.FreshWriter(version, cwd=cwd, command=interpreters()[version]["command"])
    out = [fresh.write(name, data) for name, data in zip(names, sources)]
    fresh.close()
    return out


def write_stream_fixture(path, header, probes):
    """Writes a fixture of 3.12 streams (read by the tests of tests/pipeline): the header, then
    for each (key, source) of `probes` the stream the 3.12 reference build writes for the source
    as the file m.py in a fresh process."""
    sources = [source.encode() for _, source in probes]
    streams = fresh_streams("3.12", ["m.py"] * len(probes), sources)
    with open(path, "w", encoding="utf-8") as f:
        f.write(header)
        for (key, source), data, stream in zip(probes, sources, streams):
            f.write(f"\nprobe {key}\nsource {len(data)}\n{source}\n")
            f.write(f"bytes {stream.hex()}\n")


def write_probe_fixture(path, header, probes, keys):
    """write_stream_fixture of the probes (of 3.12) whose keys are `keys`, in that order."""
    by_key = {probe.key(): probe for probe in probes}
    write_stream_fixture(path, header, [(key, by_key[key].source) for key in keys])
