"""Runs the real zelvolive binary in a scratch folder and follows its log lines."""
import os
import queue
import re
import signal
import subprocess
import threading
import time

BIN = os.environ.get("ZELVO_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "src", "app", "zelvolive")


class Recorder:
    def __init__(self, folder, env=None, args=None, split_stderr=False, command=None):
        self.folder = str(folder)
        # what runs before the arguments: the built binary, or another copy, or a wrapper
        self.command = list(command) if command else [BIN]
        self.env = dict(os.environ, TZ="Asia/Shanghai", **(env or {}))
        self.args = args if args is not None else ["-config", self.folder, "-record", self.folder]
        self.proc = None
        self.lines = []
        self._q = queue.Queue()
        # split_stderr: standard error is kept apart, in err_lines (see wait_line's stderr)
        self.split_stderr = split_stderr
        self.err_lines = []
        self._eq = queue.Queue()

    def start(self, stdin=subprocess.PIPE, **popen):
        err = subprocess.PIPE if self.split_stderr else subprocess.STDOUT
        self.proc = subprocess.Popen(self.command + self.args, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=err,
                                     env=self.env, cwd=self.folder, **popen)
        threading.Thread(target=self._pump, daemon=True,
                         args=(self.proc.stdout, self.lines, self._q)).start()
        if self.split_stderr:
            threading.Thread(target=self._pump, daemon=True,
                             args=(self.proc.stderr, self.err_lines, self._eq)).start()
        return self

    def _pump(self, stream, lines, q):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(line)
            q.put(line)
        q.put(None)

    def type(self, *lines):
        """Types lines on the program's standard input."""
        self.proc.stdin.write("".join(l + "\n" for l in lines).encode())
        self.proc.stdin.flush()

    def wait_line(self, pattern, timeout=15, stderr=False):
        """Waits for a new line matching pattern (a regex); returns it or raises.
        stderr: a line of standard error (needs split_stderr)."""
        rx = re.compile(pattern)
        lines = self.err_lines if stderr else self.lines
        q = self._eq if stderr else self._q
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(lines))
            try:
                line = q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"process ended before {pattern!r}:\n" + "\n".join(lines))
            if rx.search(line):
                return line

    def count(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for l in self.lines if rx.search(l))

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def run_once(folder, args, env=None, timeout=20):
    """Runs the binary to its end; returns (status, stdout, stderr)."""
    p = subprocess.run([BIN] + args, capture_output=True, timeout=timeout, cwd=str(folder),
                       env=dict(os.environ, TZ="Asia/Shanghai", **(env or {})))
    return p.returncode, p.stdout.decode(), p.stderr.decode()
