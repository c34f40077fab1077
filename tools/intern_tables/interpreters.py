"""Where the target interpreters are: the builds the oracle runs (../../../shared/oracle).

Each entry gives the command that starts the interpreter and the file that holds its
runtime (the executable, or libpython when it is a shared library)."""
import glob
import os
import subprocess
import tempfile

ORACLE_HOME = os.environ.get("ORACLE_HOME", os.path.expanduser("~/.cache/tulo-oracle"))
PYENV = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))


def debian(minor):
    root = os.path.join(ORACLE_HOME, "debian-testing", "root")
    loader = sorted(glob.glob(os.path.join(root, "usr/lib/*/ld-linux*.so.*")))[0]
    exe = os.path.join(root, "usr/bin", f"python3.{minor}")
    return {
        "command": [loader, "--inhibit-cache", "--library-path", os.path.dirname(loader), exe],
        "runtime_file": exe,
        "source": f"Debian testing python3.{minor}",
    }


def native(version):
    """A pyenv build, started from a fresh virtual environment of its own, so that the .pth
    files of its site-packages (which run code at start-up) play no part."""
    prefix = os.path.join(PYENV, "versions", version)
    minor = version.split(".")[1]
    venv = os.path.join(tempfile.gettempdir(), f"tulo-intern-venv-{version}")
    python = os.path.join(venv, "bin", f"python3.{minor}")
    if not os.path.exists(python):
        subprocess.run([os.path.join(prefix, "bin", f"python3.{minor}"), "-m", "venv",
                        "--without-pip", venv], check=True)
    return {
        "command": [python],
        "runtime_file": os.path.join(prefix, "lib", f"libpython3.{minor}.so.1.0"),
        "source": f"native CPython {version} (pyenv, in a virtual environment)",
    }


def pyodide(npm_version):
    """A pyodide build: its start-up differs from CPython's, so it serves only to cross-check
    the statically allocated strings of a nearby release."""
    return os.path.join(ORACLE_HOME, f"pyodide-{npm_version}", "node_modules", "pyodide")


# Static strings cross-checked against the pyodide build of a nearby release.
PYODIDE_CROSS_CHECK = {"3.12": "0.27.7", "3.13": "0.29.5", "3.14": "314.0.8",
                       "3.15": "315.0.0-alpha.2"}


def interpreters():
    return {
        "3.12": native("3.12.1"),
        "3.13": debian(13),
        "3.14": debian(14),
        "3.15": debian(15),
    }
