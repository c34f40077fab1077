"""What the halves of this folder's tools that run inside a reference build share: the host's
paths as the build sees them, one compile of a source, and a forked child's work (the native and
Debian builds fork)."""
import os
import sys

EMSCRIPTEN = sys.platform == "emscripten"
REFUSALS = (SyntaxError, ValueError, RecursionError, OverflowError, MemoryError)


def host(p):
    """A host path as the build sees it (pyodide's mounts the host's file system at /host)."""
    return "/host" + p if EMSCRIPTEN and os.path.isabs(p) else p


def compile_one(path):
    """(outcome, message, code) of this build's compile of the source at path: "compiled",
    "refused" (SyntaxError and the other errors CPython reports for a source) or "system-error"
    (the compiler failed: its text); code None where it did not compile."""
    with open(host(path), "rb") as f:
        data = f.read()
    try:
        code = compile(data, path, "exec", dont_inherit=True, optimize=-1)
    except REFUSALS as e:
        return "refused", f"{type(e).__name__}: {e}", None
    except Exception as e:  # SystemError: the compiler failed on the source
        return "system-error", f"{type(e).__name__}: {e}", None
    return "compiled", "", code


def forked(work, alarm=None):
    """(bytes work() returned in a forked child, status): status None where the child ran to its
    end, else "signal N" or "exit status N" where it died (the bytes then what it wrote)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        if alarm:
            import signal
            signal.alarm(alarm)
        data = work()
        view = memoryview(data)
        while view:
            n = os.write(write, view)
            view = view[n:]
        os._exit(0)
    os.close(write)
    chunks = []
    while True:
        chunk = os.read(read, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read)
    _, status = os.waitpid(pid, 0)
    data = b"".join(chunks)
    if os.WIFSIGNALED(status):
        return data, f"signal {os.WTERMSIG(status)}"
    if not data:
        return data, f"exit status {os.WEXITSTATUS(status)}"
    return data, None
