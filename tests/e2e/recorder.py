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
    def __init__(self, folder, env=None, args=None):
        self.folder = str(folder)
        self.env = dict(os.environ, TZ="Asia/Shanghai", **(env or {}))
        self.args = args if args is not None else ["-config", self.folder, "-record", self.folder]
        self.proc = None
        self.lines = []
        self._q = queue.Queue()

    def start(self):
        self.proc = subprocess.Popen([BIN] + self.args, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     env=self.env, cwd=self.folder)
        threading.Thread(target=self._pump, daemon=True).start()
        return self

    def _pump(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._q.put(line)
        self._q.put(None)

    def wait_line(self, pattern, timeout=15):
        """Waits for a new line matching pattern (a regex); returns it or raises."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines))
            try:
                line = self._q.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError(f"process ended before {pattern!r}:\n" + "\n".join(self.lines))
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
