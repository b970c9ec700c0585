#!/usr/bin/python3
"""Size of the management page, and how it does in headless chromium over loopback against the
real program and the simulated site, with many streamers and files:

- ready: from the start of navigation (the token stored, as after a login) until the status and
  the file list are shown (the strip counts every streamer, the first page of rows is built and
  the file summary counts every file);
- filter: how long typing into the filter box takes until the lists are redrawn;
- longest task while the titles of the live streamers change every second (Long Tasks API, which
  reports tasks of 50 ms and more; the longest gap of a 10 ms timer is shown beside it).

Prints the figures beside the goals (page under 80 KB; ready within 1 s with 500 streamers and
2,000 files, 1.5 s with 10,000 streamers; filter within 100 ms; longest task under 100 ms) and
does not judge them.

With --phone the page is laid out at 375 px and the browser's CPU slowed fourfold, as a phone.

usage: bench/page/first_load.py [--bin PATH] [--streamers 500] [--files 2000] [--live 20]
                                [--loads 10] [--watch 20] [--phone]
"""
import argparse
import datetime
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from pagebrowser import Browser, PageApp  # noqa: E402
from simsite import SimSite  # noqa: E402

# Installed before the page's own script: notes when everything is shown, and every long task.
WATCH = """
window.__ready = null; window.__long = []; window.__gap = 0;
try {
  new PerformanceObserver(function (l) {
    l.getEntries().forEach(function (e) { window.__long.push(e.duration); });
  }).observe({entryTypes: ['longtask']});
} catch (e) {}
(function lag() {
  var last = performance.now();
  setInterval(function () {
    var now = performance.now();
    window.__gap = Math.max(window.__gap, now - last - 10);
    last = now;
  }, 10);
})();
new MutationObserver(function (m, obs) {
  var all = document.getElementById('sumAll'), sum = document.getElementById('fileSum');
  if (!all || all.textContent !== '%(streamers)d') return;
  if (document.querySelectorAll('#streamers .st').length < %(rows)d) return;
  if (%(files)d && !(sum && sum.textContent.indexOf('共 %(files)d 个文件') === 0)) return;
  window.__ready = performance.now();
  obs.disconnect();
}).observe(document, {childList: true, subtree: true, characterData: true});
"""

FILTER = """
var f = document.getElementById('filter'), t = performance.now();
f.value = arguments[0];
f.dispatchEvent(new Event('input'));
var took = performance.now() - t;
return took;
"""


def make_files(folder, count):
    start = datetime.datetime(2024, 3, 1, 8, 0, 0)
    for i in range(count):
        t = start + datetime.timedelta(hours=i)
        name = "%s 主播%d 第%d场%s" % (t.strftime("%Y-%m-%d %H-%M-%S"), i % 97, i // 4,
                                     (".mp4", ".jsonl", ".ass", ".nick.ass")[i % 4])
        with open(os.path.join(folder, name), "wb") as f:
            f.write(b"x" * 64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--streamers", type=int, default=500)
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--live", type=int, default=20, help="live streamers whose titles change")
    ap.add_argument("--loads", type=int, default=10)
    ap.add_argument("--watch", type=int, default=20, help="seconds of title changes")
    ap.add_argument("--phone", action="store_true", help="375 px wide, CPU slowed fourfold")
    args = ap.parse_args()
    os.environ["ZELVO_BIN"] = args.bin

    with tempfile.TemporaryDirectory(prefix="zelvo-page-bench-") as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        site = SimSite(state)
        app = browser = None
        stop = threading.Event()
        try:
            uids = [3000 + i for i in range(args.streamers)]
            for u in uids:
                site.control.add_streamer(u, "主播%d" % u)
            live = uids[:args.live]
            for u in live:
                site.control.go_live(u, "标题 %d" % u)
            save = os.path.join(tmp, "app", "record")
            os.makedirs(save)
            make_files(save, args.files)
            env = dict(os.environ, **site.env)
            app = PageApp(os.path.join(tmp, "app"), env,
                          [{"uid": u, "danmu": False, "record": False, "bitrate": 0} for u in uids])
            with urllib.request.urlopen(app.origin + "/", timeout=10) as r:
                page = r.read()
            browser = Browser(os.path.join(tmp, "browser"), app.origin)
            browser.login()
            if args.phone:
                browser.phone(375)
                browser.driver.execute_cdp_cmd("Emulation.setCPUThrottlingRate", {"rate": 4})
            # Every load fetches the page again, as a first visit would.
            browser.driver.execute_cdp_cmd("Network.enable", {})
            browser.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            browser.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {
                "source": WATCH % {"streamers": args.streamers, "rows": min(args.streamers, 50),
                                   "files": args.files}})
            times = []
            for i in range(args.loads):
                if i == 0:
                    browser.open()
                else:
                    browser.driver.refresh()
                times.append(browser.wait(lambda d: browser.js("return window.__ready"),
                                          timeout=60))

            filters = [browser.js(FILTER, q) for q in ("主播31", "3123", "第7场", "", "主播", "")]

            def titles():
                n = 0
                while not stop.wait(1.0):
                    n += 1
                    for u in live:
                        site.control.set_title(u, "标题 %d 第%d次" % (u, n))
            browser.js("window.__long = []; window.__gap = 0;")
            changer = threading.Thread(target=titles, daemon=True)
            changer.start()
            time.sleep(args.watch)
            stop.set()
            changer.join()
            longs = browser.js("return window.__long")
            gap = browser.js("return window.__gap")

            print("load average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
            print("page size: %d bytes (%.1f KB), goal under 80 KB" % (len(page), len(page) / 1024))
            print("streamers %d (%d live), files %d%s" % (args.streamers, len(live), args.files,
                                                          ", phone (375 px, CPU / 4)" if args.phone
                                                          else ""))
            print("ready (strip, first page of rows, file list), cache off: first load %.0f ms; "
                  "over %d loads median %.0f ms, max %.0f ms, min %.0f ms; goal within %s"
                  % (times[0], len(times), statistics.median(times), max(times), min(times),
                     "1.5 s" if args.streamers > 500 else "1 s"))
            print("filter redraw: median %.1f ms, max %.1f ms over %d inputs; goal within 100 ms"
                  % (statistics.median(filters), max(filters), len(filters)))
            print("titles changing every second for %d s: longest task %s (%d of 50 ms or more); "
                  "longest gap of a 10 ms timer %.0f ms; goal below 100 ms"
                  % (args.watch, "%.0f ms" % max(longs) if longs else "under 50 ms", len(longs),
                     gap))
        finally:
            stop.set()
            if browser:
                browser.close()
            if app:
                app.stop()
            site.stop()


if __name__ == "__main__":
    main()
