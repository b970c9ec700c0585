"""The page a user can trust at a glance, in headless chromium against the real program: what a
live shows whatever the browser's zone, outside text that cannot turn the page around, focus
and pending controls, signed file links, the connection state; then 500 streamers and 2,000
files on a phone."""
import datetime
import os
import re
import urllib.error
import urllib.request
from zoneinfo import ZoneInfo

from selenium.webdriver.common.keys import Keys

from pagebrowser import TOKEN, browsers, page_app  # noqa: F401 (fixtures)
from test_page import POSTS_SEEN, row_state

RLO = "\u202e"
UID = 2001
# Longer than a file name keeps of it (60 bytes), so no name in the files tells who records.
NAME = "名字长得在文件名里放不下的主播" * 2
TITLE = "abc" + RLO + "gpj.exe"


def focused_is(b, css):
    return b.js("return document.activeElement === document.querySelector(arguments[0])", css)


def test_a_live_seen_from_elsewhere_outside_text_focus_pending_links_and_connection(
        page_app, browsers, sim):
    sim.control.add_streamer(UID, NAME)
    sim.control.add_streamer(2002, "旁边的人")
    sim.control.go_live(UID, TITLE)
    app = page_app([{"uid": UID, "danmu": False, "record": True, "bitrate": 0},
                    {"uid": 2002, "danmu": False, "record": False, "bitrate": 0}])
    a = browsers(app)
    # A browser whose zone is not the program's.
    a.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "UTC"})
    a.login()
    a.wait(lambda d: row_state(a, UID) == "录播中", timeout=60, what="no recording")
    row = '#streamers .st[data-uid="%d"]' % UID
    # The clock runs from the recording's start as the program tells it: minutes, not hours.
    a.wait_text(row + " .rt", lambda t: re.fullmatch(r"已录 0:0\d:\d\d · \d+(\.\d+)? (B|KB|MB)", t))
    assert a.text("#sumRec") == "1" and a.text("#sumAll") == "2"

    # The override shows as a code: nothing reads "abcexe.jpg", in the row, the files or the log.
    a.wait_text(row + " .ttl", "abc[U+202E]gpj.exe")
    a.wait(lambda d: a.js("return Array.from(document.querySelectorAll('#files .fn'))"
                          ".some(e => e.textContent.indexOf('gpj.exe[U+') < 0 &&"
                          " e.textContent.indexOf('[U+202E]gpj.exe') >= 0)"),
           what="recording not listed with the shown code")
    a.wait_text("#log", lambda t: "[U+202E]gpj.exe" in t)
    assert a.js("return document.body.innerText.indexOf(arguments[0])", RLO) == -1

    # A title change rebuilds nothing: the focused tick box and the focused stop stay focused.
    for i, css in enumerate((row + " input[type=checkbox]", row + " .acts button")):
        a.js("document.querySelector(arguments[0]).focus()", css)
        sim.control.set_title(UID, "新标题%d" % i)
        a.wait_text(row + " .ttl", "新标题%d" % i)
        assert focused_is(a, css), css

    # The token stays hidden until asked for; links open one file without it.
    assert a.js("return document.getElementById('tokenShow').type") == "password"
    a.click("#tokenToggle")
    assert a.js("return document.getElementById('tokenShow').type") == "text"
    link = a.js("return Array.from(document.querySelectorAll('#files .fl a.btn'))"
                ".find(e => e.textContent === '下载').href")
    assert "token=" not in link and "&sig=" in link

    def fetch(url):
        try:
            with urllib.request.urlopen(url, timeout=30) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
    assert fetch(link) == 200
    other = re.sub(r"name=[^&]*", "name=" + urllib.request.quote("别的文件.mp4"), link)
    assert fetch(other) == 401
    assert fetch(link.replace("dir=record", "dir=merge")) == 401
    # Everything else still takes the token, in a header or as before in the link.
    assert fetch(app.origin + "/api/files") == 401
    assert fetch(app.origin + "/api/files?token=" + TOKEN) == 200
    a.collect()
    assert not [u for u in a.requests if "token=" in u]

    # A slow add shows that it is on its way and cannot be sent twice.
    a.js(POSTS_SEEN)
    a.type("#addUid", "99999")
    a.click("#addBtn")
    assert a.js("var b=document.getElementById('addBtn'); return [b.disabled, b.textContent]") \
        == [True, "添加中…"]
    a.js("document.getElementById('addBtn').click()")
    a.js("document.getElementById('addUid').dispatchEvent("
         "new KeyboardEvent('keydown', {key: 'Enter'}))")
    a.wait_text("#msg", "不存在 uid 为99999的用户", timeout=30)
    assert a.js("return window.__posts") == ["/api/streamer"]
    assert a.js("return document.getElementById('addBtn').disabled") is False

    # The program goes away: the strip says since when, live figures are greyed; it comes back.
    a.allowed.append(r"^%s/api/\S+ - Failed to load resource: net::ERR_CONNECTION_REFUSED$"
                     % re.escape(app.origin))
    app.stop()
    a.wait_text("#conn", lambda t: re.fullmatch(
        r"连接已断开，自 \d\d:\d\d:\d\d 起（最后更新 \d\d:\d\d:\d\d）", t), timeout=20)
    assert a.js("return document.body.classList.contains('off')")
    assert a.js("return getComputedStyle(document.querySelector(arguments[0])).opacity",
                row + " .state") != "1"
    app.start()
    a.wait_text("#conn", "已连接", timeout=30)
    assert not a.js("return document.body.classList.contains('off')")


STAMP = "%Y-%m-%d %H-%M-%S"
ZONE = ZoneInfo("Asia/Shanghai")  # the program's zone (recorder.py)


def make_files(folder, lives):
    """Five files per live: two segments (the second named when it began, right after the
    first ended), the live's danmu in three forms; 2,000 files for 400 lives."""
    start = datetime.datetime(2024, 3, 1, 8, 0, 0, tzinfo=ZONE)
    for i in range(lives):
        t0 = start + datetime.timedelta(hours=3 * i)
        t1 = t0 + datetime.timedelta(minutes=50, seconds=12)
        base = "%s 主播%d 第%d场" % (t0.strftime(STAMP), i % 40, i)
        second = "%s 主播%d 第%d场.mp4" % (t1.strftime(STAMP), i % 40, i)
        for name, mtime in ((base + ".mp4", t1 - datetime.timedelta(seconds=5)), (second, t1 + datetime.timedelta(minutes=30)),
                            (base + ".jsonl", t1), (base + ".ass", t1), (base + ".nick.ass", t1)):
            p = os.path.join(folder, name)
            with open(p, "wb") as f:
                f.write(b"x" * 100)
            os.utime(p, (mtime.timestamp(), mtime.timestamp()))
    return start


def test_five_hundred_streamers_and_two_thousand_files_on_a_phone(page_app, browsers, sim, tmp_path):
    uids = [5000 + i for i in range(500)]
    for u in uids:
        sim.control.add_streamer(u, "主播%d" % u)
    save = tmp_path / "app" / "record"
    save.mkdir(parents=True)
    make_files(str(save), 400)
    app = page_app([{"uid": u, "danmu": False, "record": False, "bitrate": 0} for u in uids])
    a = browsers(app)
    a.phone(375)
    a.login()
    a.wait_text("#sumAll", "500")
    a.wait_text("#fileSum", lambda t: t.startswith("共 2000 个文件"))
    assert len(a.els("#streamers .st")) == 50
    assert a.text("#stPage") == "第 1 / 10 页"
    a.click("#stNext")
    a.wait(lambda d: a.els("#streamers .st")[0].get_attribute("data-uid") == "5050")

    # The filter narrows streamers and files at once.
    a.type("#filter", "5123")
    a.wait(lambda d: [r.get_attribute("data-uid") for r in a.els("#streamers .st")] == ["5123"])
    assert a.text("#stSum") == "筛选出 1 个主播（共 500 个）"
    a.type("#filter", "第399场")
    a.wait(lambda d: len(a.els("#files .grp")) == 1, what="files not filtered")
    assert a.els("#streamers .st") == [] and a.text("#streamers") == "没有符合筛选的主播"

    # One live is one group: both segments and its danmu; one click fills the merge card.
    names = a.js("return Array.from(document.querySelectorAll('#files .grp .fl'))"
                 ".map(e => e.dataset.name)")
    assert len(names) == 5 and sum(n.endswith(".mp4") for n in names) == 2, names
    a.js("Array.from(document.querySelectorAll('#files .grp button'))"
         ".find(b => b.textContent === '合并这一场').click()")
    videos = a.js("return document.getElementById('mergeVideos').value").split("\n")
    assert videos == sorted(n for n in names if n.endswith(".mp4"))
    assert a.js("return document.getElementById('mergeDanmu').value") == \
        next(n for n in names if n.endswith(".jsonl"))

    # On the phone: no sideways scroll, every control a finger can hit, the strip stays on top.
    a.type("#filter", Keys.CONTROL + "a" + Keys.BACKSPACE, clear=False)
    a.wait(lambda d: len(a.els("#streamers .st")) == 50)
    assert a.js("return document.documentElement.scrollWidth") <= 375
    small = a.js("""return Array.from(document.querySelectorAll(
        '#app button, #app a.btn, #app input, #app select, #bar input'))
      .filter(e => e.getClientRects().length && e.type !== 'checkbox')
      .map(e => e.getBoundingClientRect().height).filter(h => h < 40)""")
    assert small == [], small
    ticks = a.js("""return Array.from(document.querySelectorAll('#streamers label'))
      .map(e => e.getBoundingClientRect().height).filter(h => h < 40)""")
    assert ticks == [], ticks
    a.js("window.scrollTo(0, 5000)")
    assert a.js("return document.getElementById('bar').getBoundingClientRect().top") == 0
