"""Runs the library's test driver (one danmaku session) against the sim and reads its output."""

import json
import os
import queue
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.environ.get("ZELVO_DANMU_DRIVER",
                        os.path.join(ROOT, "build", "tests", "unit", "zelvodanmu",
                                     "zelvodanmu_driver"))


class Driver:
    def __init__(self, env, uid, *args):
        self.proc = subprocess.Popen([DRIVER, "--uid", str(uid)] + list(args), env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.events = queue.Queue()
        self.seen = []
        self.stderr_lines = []
        self._err_lock = threading.Lock()
        threading.Thread(target=self._read_out, daemon=True).start()
        self._err_thread = threading.Thread(target=self._read_err, daemon=True)
        self._err_thread.start()

    def _read_out(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))
        self.events.put(None)

    def _read_err(self):
        for line in self.proc.stderr:
            with self._err_lock:
                self.stderr_lines.append(line.decode("utf-8", "replace"))

    def stderr(self):
        with self._err_lock:
            return "".join(self.stderr_lines)

    def wait_stderr(self, text, timeout=30):
        """Waits until the driver's standard error holds text (its reader may lag stdout's)."""
        deadline = time.monotonic() + timeout
        while text not in self.stderr():
            if time.monotonic() > deadline:
                raise AssertionError("stderr never showed %r:\n%s" % (text, self.stderr()[-3000:]))
            time.sleep(0.02)

    def next(self, event, timeout=30):
        """The next output object of the given event kind (earlier ones are kept in seen)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %s event in %ss; stderr:\n%s"
                                     % (event, timeout, self.stderr()[-3000:]))
            try:
                e = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if e is None:
                raise AssertionError("driver ended before a %s event; stderr:\n%s"
                                     % (event, self.stderr()[-3000:]))
            self.seen.append(e)
            if e["event"] == event:
                return e

    def danmu(self, count, timeout=30):
        return [self.next("danmu", timeout) for _ in range(count)]

    def cancel(self):
        self.proc.stdin.write(b"cancel\n")
        self.proc.stdin.flush()

    def finish(self, timeout=30):
        """The result event and the closed event; the driver has then ended."""
        result = self.next("result", timeout)
        closed = self.next("closed", timeout)
        self.proc.wait(timeout)
        self._err_thread.join(timeout)  # everything the driver wrote is in
        err = self.stderr()
        for mark in ("ThreadSanitizer", "AddressSanitizer", "runtime error:"):
            assert mark not in err, err[-5000:]  # a sanitizer build of the driver reported
        return result, closed

    def wait_exit(self, timeout=30):
        """The exit status, once everything the driver wrote has been read."""
        rc = self.proc.wait(timeout)
        self._err_thread.join(timeout)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
