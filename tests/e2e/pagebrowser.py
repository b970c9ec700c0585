"""Headless chromium for the page's browser tests: one Browser per session, console and
network watched for the whole run."""
import json
import os
import re
import shutil
import urllib.error
import urllib.request

import pytest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from recorder import Recorder
from webui import free_port, wait_listening

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 15


class Browser:
    """One chromium with its own empty profile under `folder`, pointed at `origin`."""

    def __init__(self, folder, origin, width=1200, height=900, downloads=None):
        self.origin = origin
        self.profile = os.path.join(str(folder), "profile")
        os.makedirs(self.profile, exist_ok=True)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + self.profile,
                  "--window-size=%d,%d" % (width, height)):
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        self.downloads = downloads
        if downloads:
            opts.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                                   "download.prompt_for_download": False})
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        # Local times on the page are read in the recorder's zone (see recorder.py).
        service = Service(CHROMEDRIVER, env=dict(os.environ, TZ="Asia/Shanghai"))
        self.driver = webdriver.Chrome(service=service, options=opts)
        self.driver.set_page_load_timeout(30)
        if downloads:
            self.driver.execute_cdp_cmd("Page.setDownloadBehavior",
                                        {"behavior": "allow", "downloadPath": str(downloads)})
        self.console = []
        self.requests = []
        self.allowed = []  # console texts a test expects (regular expressions)

    # Logs are drained as they are read, so they are gathered here for the final check.
    def collect(self):
        d = self.driver
        self.console += d.get_log("browser")
        for e in d.get_log("performance"):
            m = json.loads(e["message"])["message"]
            # Only what the page's own documents asked for, not the browser's start tab.
            if (m.get("method") == "Network.requestWillBeSent"
                    and m["params"].get("documentURL", "").startswith(self.origin + "/")):
                self.requests.append(m["params"]["request"]["url"])

    def problems(self):
        """Console errors and requests to another origin seen so far."""
        self.collect()
        bad = []
        for e in self.console:
            if e["level"] != "SEVERE":
                continue
            # Chromium reports every non-2xx answer of a fetch as a console error; the API's
            # refusals (400, 401, 404, 409, 502) are answers the page shows, anything else is a
            # fault.
            msg = e["message"]
            if (e.get("source") == "network" and msg.startswith(self.origin + "/api/")
                    and any("status of %d" % c in msg for c in (400, 401, 404, 409, 502))):
                continue
            if not any(re.search(a, msg) for a in self.allowed):
                bad.append(msg)
        for u in self.requests:
            if not (u.startswith(self.origin + "/") or u.startswith("data:")):
                bad.append("request to another origin: " + u)
        return bad

    def phone(self, width=375, height=780):
        """Lays the page out as a phone of that width would (a window cannot be that narrow)."""
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 2, "mobile": True})

    def open(self, path="/"):
        self.driver.get(self.origin + path)

    def login(self, token=None):
        """Opens the page and logs in through the login box."""
        self.open()
        self.wait(lambda d: self.visible("#login"), what="no login box")
        self.type("#loginToken", (token or TOKEN) + Keys.ENTER)
        self.wait(lambda d: not self.visible("#login"), what="still at the login box")

    def row(self, uid):
        return self.el('#streamers .st[data-uid="%d"]' % uid)

    def in_row(self, uid, act, tries=5):
        """act(row element); the list is rebuilt whenever the status changes, so a row found a
        moment ago may be gone: then the fresh row is used."""
        for i in range(tries):
            try:
                return act(self.row(uid))
            except StaleElementReferenceException:
                if i == tries - 1:
                    raise

    def type_bitrate(self, uid, text):
        """Focuses the row's bitrate box in one step (a focused box stops rebuilds), then types."""
        self.js("document.querySelector('#streamers .st[data-uid=\"%d\"] input[type=number]')"
                ".focus()" % uid)
        if text:
            self.driver.switch_to.active_element.send_keys(Keys.CONTROL, "a")
            self.driver.switch_to.active_element.send_keys(text)

    def file_row(self, name):
        return self.js("return Array.from(document.querySelectorAll('#files .fl'))"
                       ".find(r => r.dataset.name === arguments[0]) || null", name)

    def wait(self, cond, timeout=WAIT, what=None):
        return WebDriverWait(self.driver, timeout).until(
            lambda d: cond(d), message=what or "condition not met")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def el(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def els(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.js("var e=document.querySelector(arguments[0]);return e?e.textContent:null", css)

    def visible(self, css):
        return self.js("var e=document.querySelector(arguments[0]);"
                       "return !!e && e.getClientRects().length>0", css)

    def wait_text(self, css, want, timeout=WAIT):
        """Waits until the element's text equals `want` (or satisfies it, when callable)."""
        ok = want if callable(want) else (lambda t: t == want)
        return self.wait(lambda d: (lambda t: t is not None and ok(t))(self.text(css)), timeout,
                         "%s never showed %r (last %r)" % (css, want, self.text(css)))

    def click(self, css):
        """Clicks the element after bringing it to the middle of the window, out from under
        the sticky strip at the top."""
        e = self.el(css)
        self.js("arguments[0].scrollIntoView({block: 'center'})", e)
        e.click()

    def type(self, css, value, clear=True):
        e = self.el(css)
        if clear:
            e.clear()
        e.send_keys(value)
        return e

    def accept_confirm(self, expect):
        a = self.wait(lambda d: _alert(d), what="no confirm dialog")
        assert a.text == expect, a.text
        a.accept()

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def _alert(driver):
    try:
        a = driver.switch_to.alert
        a.text  # raises while no dialog is open
        return a
    except Exception:
        return False


TOKEN = "page-test-token-0001"
# Keys of the settings form, as the page posts them.
CONFIG_KEYS = ("directory", "autoMerge", "mergeDelVideo", "mergeDelDanmu", "mergeOutputDir",
               "mergeBitrate", "defaultBitrate", "webExternal", "recordSubdir", "mergeSubdir",
               "ffmpegPath", "recordFormat", "notifyUrl", "notifyToken", "notifyGroup",
               "notifyLiveOn", "notifyLiveOff", "notifyRecordStart", "notifyMergeDone")


class PageApp:
    """The real program with its web UI on a free loopback port, against the sim."""

    def __init__(self, folder, env, uids=(), **config):
        self.folder = str(folder)
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.origin = "http://127.0.0.1:%d" % self.port
        cfg = {"uids": list(uids), "webPort": self.port, "authToken": TOKEN}
        cfg.update(config)
        with open(self.config_path, "w") as f:
            json.dump(cfg, f, indent=4, ensure_ascii=False)
        self.env = env
        self.start()

    def start(self):
        self.rec = Recorder(self.folder, self.env).start()
        self.rec.wait_line("启动 web UI 服务器", timeout=30)
        wait_listening(self.port)

    @property
    def config_path(self):
        return os.path.join(self.folder, "config.json")

    def config(self):
        with open(self.config_path, encoding="utf-8") as f:
            return json.load(f)

    def uid_entry(self, uid):
        return next((u for u in self.config()["uids"] if u["uid"] == uid), None)

    def api(self, method, path, body=None, token=TOKEN):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers={"X-Auth-Token": token})
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def status_uids(self):
        status, text = self.api("GET", "/api/status")
        assert status == 200, text
        return [s["uid"] for s in json.loads(text)["streamers"]]

    def set_config(self, **changes):
        """Changes settings through the API, as another client would."""
        status, text = self.api("GET", "/api/status")
        assert status == 200, text
        st = json.loads(text)
        body = {k: st[k] for k in CONFIG_KEYS}
        body.update(changes)
        status, text = self.api("POST", "/api/config", body)
        assert status == 200, text

    def stop(self):
        self.rec.kill()


@pytest.fixture
def page_app(tmp_path, sim_env):
    """Starts the program: page_app(uids, **config) -> PageApp; stopped after the test."""
    apps = []

    def make(uids=(), **config):
        a = PageApp(tmp_path / "app", sim_env, uids, **config)
        apps.append(a)
        return a
    yield make
    for a in apps:
        a.stop()


@pytest.fixture
def browsers(tmp_path):
    """browsers(app, **kw) -> Browser; after the test every browser must have logged no console
    error and asked no other origin for anything."""
    made = []

    def make(app, **kw):
        b = Browser(tmp_path / ("browser%d" % len(made)), app.origin, **kw)
        made.append(b)
        return b
    yield make
    problems = []
    for b in made:
        try:
            problems += b.problems()
        finally:
            b.close()
    assert not problems, problems
