#!/usr/bin/python3
"""Size of the management page, and how soon it is ready in headless chromium over loopback:
from the start of navigation until the status is rendered (every streamer row built), with
200 streamers listed (none live) in the real program against the simulated site. Prints the
figures beside the goals (under 60 KB; ready within 300 ms) and does not judge them.

usage: bench/page/first_load.py [--bin PATH] [--streamers 200] [--loads 15]
"""
import argparse
import os
import statistics
import sys
import tempfile
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from pagebrowser import Browser, PageApp  # noqa: E402
from simsite import SimSite  # noqa: E402

# Installed before the page's own script: notes the moment the wanted number of rows exists.
WATCH = """
window.__ready = null;
new MutationObserver(function (m, obs) {
  var box = document.getElementById('streamers');
  if (box && box.querySelectorAll('.st').length >= %d) {
    window.__ready = performance.now();
    obs.disconnect();
  }
}).observe(document, {childList: true, subtree: true});
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "src", "app", "zelvolive"))
    ap.add_argument("--streamers", type=int, default=200)
    ap.add_argument("--loads", type=int, default=15)
    args = ap.parse_args()
    os.environ["ZELVO_BIN"] = args.bin

    with tempfile.TemporaryDirectory(prefix="zelvo-page-bench-") as tmp:
        state = os.path.join(tmp, "sim")
        os.mkdir(state)
        site = SimSite(state)
        app = browser = None
        try:
            uids = [3000 + i for i in range(args.streamers)]
            for u in uids:
                site.control.add_streamer(u, "主播%d" % u)
            env = dict(os.environ, **site.env)
            app = PageApp(os.path.join(tmp, "app"), env,
                          [{"uid": u, "danmu": False, "record": False, "bitrate": 0} for u in uids])
            with urllib.request.urlopen(app.origin + "/", timeout=10) as r:
                page = r.read()
            browser = Browser(os.path.join(tmp, "browser"), app.origin)
            browser.login()
            # Every load fetches the page again, as a first visit would.
            browser.driver.execute_cdp_cmd("Network.enable", {})
            browser.driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
            browser.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                           {"source": WATCH % args.streamers})
            times = []
            for i in range(args.loads):
                if i == 0:
                    browser.open()
                else:
                    browser.driver.refresh()
                t = browser.wait(lambda d: browser.js("return window.__ready"), timeout=30)
                times.append(t)
            print("page size: %d bytes (%.1f KB), goal under 60 KB" % (len(page), len(page) / 1024))
            print("streamers listed: %d" % args.streamers)
            print("ready (status rendered, %d rows), cache off: first load %.0f ms; over %d loads "
                  "median %.0f ms, max %.0f ms, min %.0f ms; goal within 300 ms"
                  % (args.streamers, times[0], len(times), statistics.median(times), max(times),
                     min(times)))
        finally:
            if browser:
                browser.close()
            if app:
                app.stop()
            site.stop()


if __name__ == "__main__":
    main()
