"""A forked child's work, for the halves of this folder's tools that run inside a build that can
fork (the native and Debian builds): what the child returned, and how it ended."""
import os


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
