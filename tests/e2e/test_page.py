"""The management page in headless chromium against the real program and the simulated site:
login and token, settings, the streamer list with a live, the log panel, the phone layout."""
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from pagebrowser import TOKEN, browsers, page_app  # noqa: F401 (fixtures)

LIVE_UID, LIVE_NAME, LIVE_TITLE = 1001, "A<b>&c", "今晚<i>唱歌</i> & 聊天"
IDLE_UID, IDLE_NAME = 1002, "离线的人"


def checked(b, id_):
    return b.js("return document.getElementById(arguments[0]).checked", id_)


def value(b, css):
    return b.js("return document.querySelector(arguments[0]).value", css)


def colour(b, css):
    """(r, g, b) of the element's text."""
    c = b.js("return getComputedStyle(document.querySelector(arguments[0])).color", css)
    return tuple(int(x) for x in re.findall(r"\d+", c)[:3])


def wait_msg(b, text, ok):
    b.wait_text("#msg", text)
    r, g, _ = colour(b, "#msg")
    assert (g > r) if ok else (r > g), (text, colour(b, "#msg"))


def test_login_reload_and_token_change_sends_other_session_to_login(page_app, browsers, sim):
    sim.control.add_streamer(IDLE_UID, IDLE_NAME)
    app = page_app([{"uid": IDLE_UID, "danmu": False, "record": False, "bitrate": 0}])
    a = browsers(app)
    a.open()
    a.wait(lambda d: a.visible("#login"), what="no login box without a stored token")
    assert a.els("#streamers .st") == []
    a.el("#loginBtn").click()
    a.wait_text("#loginMsg", "请输入管理口令")
    a.type("#loginToken", "not-the-token")
    a.el("#loginBtn").click()
    a.wait_text("#loginMsg", "管理口令不正确")
    assert a.visible("#login")

    a.type("#loginToken", TOKEN + Keys.ENTER)
    a.wait(lambda d: len(a.els("#streamers .st")) == 1, what="status not rendered after login")
    assert not a.visible("#login")
    a.wait(lambda d: value(a, "#tokenShow") == TOKEN, what="token display not filled")
    assert a.js("return localStorage.getItem('zelvolive_token')") == TOKEN
    a.driver.refresh()
    a.wait(lambda d: len(a.els("#streamers .st")) == 1, what="not logged in after a reload")
    assert not a.visible("#login")

    a.el("#copyBtn").click()
    wait_msg(a, "已复制管理口令", ok=True)

    b = browsers(app)
    b.login()
    b.wait(lambda d: len(b.els("#streamers .st")) == 1)

    a.type("#tokenNew", "短口令1234"[:7])
    a.el("#tokenBtn").click()
    wait_msg(a, "管理口令至少 8 个字符", ok=False)
    assert app.config()["authToken"] == TOKEN

    # Eight characters outside ASCII: they cannot travel in a header, the page must still work.
    new = "新的管理口令好长"
    a.type("#tokenNew", new)
    a.el("#tokenBtn").click()
    wait_msg(a, "管理口令已更换，本机已自动更新", ok=True)
    assert app.config()["authToken"] == new
    assert value(a, "#tokenShow") == new and value(a, "#tokenNew") == ""
    assert a.js("return localStorage.getItem('zelvolive_token')") == new

    b.wait(lambda d: b.visible("#login"), what="other session not sent to the login box")
    assert b.text("#loginMsg") == "管理口令已失效，请重新输入"
    # This session keeps polling with the new token: the change's own log line arrives.
    a.wait_text("#log", lambda t: "通过 web UI 更换了管理口令（authToken）" in t)
    assert not a.visible("#login")

    b.type("#loginToken", new + Keys.ENTER)
    b.wait(lambda d: not b.visible("#login"))
    b.wait_text("#log", lambda t: "通过 web UI 更换了管理口令（authToken）" in t)


class Receiver:
    """A notification receiver on loopback that keeps what it was sent."""

    def __init__(self):
        self.got = []
        outer = self

        class H(BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                outer.got.append(json.loads(self.rfile.read(n)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass
        self.srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d/zelvolive/notify" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


# Notes the path of every request the page posts from now on (the page calls fetch anew each
# time, so the wrapper sees them all).
POSTS_SEEN = """window.__posts = [];
var real = window.fetch;
window.fetch = function (url, o) {
  if (o && o.method === 'POST') window.__posts.push(url);
  return real.apply(this, arguments);
};"""


def test_settings_keep_typing_save_ticks_at_once_and_show_failures(page_app, browsers, tmp_path):
    app = page_app()
    a = browsers(app)
    a.login()
    a.wait(lambda d: value(a, "#recordSubdir") == "record", what="settings not filled")

    # A field being typed into survives the refresh, also after the focus moved on.
    group = a.type("#notifyGroup", "群-1234")
    app.set_config(autoMerge=True)
    a.wait(lambda d: checked(a, "autoMerge"), what="refresh did not show the change")
    assert value(a, "#notifyGroup") == "群-1234"
    a.js("document.activeElement.blur()")
    app.set_config(autoMerge=False)
    a.wait(lambda d: not checked(a, "autoMerge"))
    assert value(a, "#notifyGroup") == "群-1234"
    assert group.get_attribute("value") == "群-1234"

    a.el("#saveBtn").click()
    wait_msg(a, "已保存", ok=True)
    assert app.config()["notifyGroup"] == "群-1234"

    # Ticks and the format are saved without the button.
    a.el("#mergeDelVideo").click()
    a.wait(lambda d: app.config()["mergeDelVideo"] is True, what="tick not saved")
    Select(a.el("#recordFormat")).select_by_value("ts")
    a.wait(lambda d: app.config()["recordFormat"] == "ts", what="format not saved")
    assert app.config()["notifyGroup"] == "群-1234"

    # A refused save keeps what was typed, across refreshes, with the server's reason beside
    # the field until the field is edited again.
    missing = str(tmp_path / "no-such-folder")
    a.type("#directory", missing)
    a.el("#saveBtn").click()
    wait_msg(a, "directory 必须是存在的文件夹：" + missing, ok=False)
    a.wait_text("#msg", "", timeout=10)
    app.set_config(autoMerge=not checked(a, "autoMerge"))
    want = app.config()["autoMerge"]
    a.wait(lambda d: checked(a, "autoMerge") == want, what="no refresh after the refusal")
    assert value(a, "#directory") == missing
    assert a.text("#err-directory") == "directory 必须是存在的文件夹：" + missing
    assert app.config()["directory"] == ""
    a.type("#directory", "x")
    assert a.text("#err-directory") == ""
    a.type("#directory", Keys.BACKSPACE, clear=False)
    # A number field refuses what is no number before anything is sent.
    a.js(POSTS_SEEN)
    a.type("#mergeBitrate", "abc")
    a.el("#saveBtn").click()
    wait_msg(a, "有设置没填对，请看标红的输入框", ok=False)
    assert a.text("#err-mergeBitrate") == "请填写大于等于 0 的整数"
    assert value(a, "#mergeBitrate") == "abc"
    assert a.js("return window.__posts") == []
    a.type("#mergeBitrate", "1500")
    a.el("#saveBtn").click()
    wait_msg(a, "已保存", ok=True)
    assert app.config()["mergeBitrate"] == 1500 and a.text("#err-mergeBitrate") == ""

    # The test notification sends the typed, unsaved values.
    recv = Receiver()
    try:
        a.type("#notifyUrl", recv.url)
        a.type("#notifyGroup", "测试群")
        a.el("#testBtn").click()
        wait_msg(a, "测试通知已发送，请查看是否收到", ok=True)
        assert [(g["event"], g["group"]) for g in recv.got] == [("test", "测试群")]
        assert app.config()["notifyUrl"] == ""
        a.type("#notifyUrl", "ftp://127.0.0.1/x")
        a.el("#testBtn").click()
        wait_msg(a, "发送失败：推送地址必须以 http:// 或 https:// 开头：ftp://127.0.0.1/x",
                 ok=False)
    finally:
        recv.close()


def row_state(b, uid):
    return b.js("var r=document.querySelector('#streamers .st[data-uid=\"'+arguments[0]+'\"]');"
                "return r ? r.querySelector('.state').textContent : null", uid)


def test_streamers_add_live_flags_bitrate_stop_restart_remove(page_app, browsers, sim):
    sim.control.add_streamer(LIVE_UID, LIVE_NAME)
    sim.control.add_streamer(IDLE_UID, IDLE_NAME)
    app = page_app([{"uid": IDLE_UID, "danmu": False, "record": False, "bitrate": 0}])
    a = browsers(app)
    a.login()
    a.wait(lambda d: row_state(a, IDLE_UID) == "离线")

    for bad in ("0", "1.5", ""):
        a.js("document.getElementById('msg').textContent = ''")
        a.type("#addUid", bad)
        a.el("#addBtn").click()
        wait_msg(a, "uid 不合法", ok=False)
    assert [u["uid"] for u in app.config()["uids"]] == [IDLE_UID]
    a.type("#addUid", str(LIVE_UID) + Keys.ENTER)
    a.wait(lambda d: row_state(a, LIVE_UID) is not None, what="added streamer not listed")
    assert value(a, "#addUid") == ""
    assert app.uid_entry(LIVE_UID) == {"uid": LIVE_UID, "danmu": True, "record": True,
                                       "bitrate": 0}
    # Names from the server are text: the < and & show as typed, no element is made of them.
    a.wait(lambda d: a.row(LIVE_UID).find_element("css selector", ".nm").text == LIVE_NAME)
    assert a.els("#streamers b") == []
    a.wait_text("#log", lambda t: "通过 web UI 设置 uid %d：弹幕 true、录播 true、码率上限 0"
                % LIVE_UID in t)

    sim.control.go_live(LIVE_UID, LIVE_TITLE)
    a.wait(lambda d: row_state(a, LIVE_UID) == "录播中", timeout=60, what="no 录播中")
    ttl = a.row(LIVE_UID).find_element("css selector", ".ttl")
    assert ttl.get_attribute("textContent") == LIVE_TITLE
    assert ttl.get_attribute("title") == LIVE_TITLE
    assert a.els("#streamers i") == []
    # The row tells how long this recording runs and what it has written.
    a.wait(lambda d: re.fullmatch(r"已录 \d+:\d\d:\d\d · \d+(\.\d+)? (B|KB|MB)",
                                  a.row(LIVE_UID).find_element("css selector", ".rt")
                                  .get_attribute("textContent")), what="no recording time")
    # The file being written is listed as such and offers no delete.
    rec = a.wait(lambda d: a.js(
        "return Array.from(document.querySelectorAll('#files .fl')).find(r => "
        "r.querySelector('.use') && r.dataset.name.endsWith('.mp4')) || null"),
        what="recording not listed as 写入中")
    assert rec.find_element("css selector", ".use").text == "写入中"
    assert [e.text for e in rec.find_elements("css selector", "button")] == []

    # Unticking a flag posts at once.
    a.in_row(LIVE_UID, lambda r: r.find_elements("css selector", "input[type=checkbox]")[0].click())
    a.wait(lambda d: app.uid_entry(LIVE_UID)["danmu"] is False, what="danmu flag not saved")
    assert app.uid_entry(LIVE_UID)["record"] is True

    # A bitrate being typed keeps its box and value while the row follows the server.
    a.type_bitrate(IDLE_UID, "5")
    box = a.driver.switch_to.active_element
    assert app.api("POST", "/api/streamer",
                   {"uid": IDLE_UID, "danmu": True, "record": False}) == (200, "true")
    assert app.uid_entry(IDLE_UID)["danmu"] is True
    a.wait(lambda d: a.row(IDLE_UID).find_elements("css selector", "input[type=checkbox]")[0]
           .is_selected(), what="row not updated under a typed bitrate")
    assert a.driver.switch_to.active_element == box
    assert box.get_attribute("value") == "5"
    # Leaving the box saves the bitrate with the flags as they are now.
    box.send_keys(Keys.TAB)
    a.wait(lambda d: app.uid_entry(IDLE_UID)["bitrate"] == 5, what="bitrate not saved")
    assert (app.uid_entry(IDLE_UID)["danmu"], app.uid_entry(IDLE_UID)["record"]) == (True, False)

    a.type_bitrate(LIVE_UID, "-1" + Keys.TAB)
    wait_msg(a, "码率必须是大于等于 0 的数字", ok=False)
    a.wait(lambda d: value(a, '#streamers .st[data-uid="%d"] input[type=number]' % LIVE_UID)
           == "0", what="refused bitrate not restored")
    assert app.uid_entry(LIVE_UID)["bitrate"] == 0
    a.type_bitrate(LIVE_UID, "800" + Keys.TAB)
    a.wait(lambda d: app.uid_entry(LIVE_UID)["bitrate"] == 800, what="bitrate not saved")
    assert app.uid_entry(LIVE_UID)["record"] is True

    def press(uid, word):
        a.in_row(uid, lambda r: next(b for b in r.find_elements("css selector", "button")
                                     if b.text == word).click())
    press(LIVE_UID, "重新开始")
    wait_msg(a, "已重新开始录制", ok=True)
    a.wait(lambda d: row_state(a, LIVE_UID) == "录播中", timeout=60)

    # Stop switches the flags off; restart, also after a reload of the page, brings back what
    # the stop switched off and records again.
    press(LIVE_UID, "停止")
    a.accept_confirm("确定停止 uid %d 当前的录制？停止后需点重新开始才会继续录。" % LIVE_UID)
    wait_msg(a, "已停止录制", ok=True)
    entry = app.uid_entry(LIVE_UID)
    assert (entry["danmu"], entry["record"]) == (False, False)
    a.wait(lambda d: row_state(a, LIVE_UID) == "直播中", timeout=30)
    a.driver.refresh()
    a.wait(lambda d: a.text('#streamers .st[data-uid="%d"] .stp' % LIVE_UID) == "已停止")
    press(LIVE_UID, "重新开始")
    wait_msg(a, "已重新开始录制", ok=True)
    entry = app.uid_entry(LIVE_UID)
    assert (entry["danmu"], entry["record"]) == (False, True)
    a.wait(lambda d: row_state(a, LIVE_UID) == "录播中", timeout=60)
    assert a.text('#streamers .st[data-uid="%d"] .stp' % LIVE_UID) == ""
    # Nothing can start for a streamer who is not live: the answer says so, in red.
    press(IDLE_UID, "重新开始")
    wait_msg(a, "主播现在没有开播，录制已开启，开播后自动开始录", ok=False)

    press(LIVE_UID, "删除")
    a.accept_confirm("确定删除 uid %d 并停止其录制？" % LIVE_UID)
    a.wait(lambda d: row_state(a, LIVE_UID) is None, what="removed streamer still listed")
    assert app.uid_entry(LIVE_UID) is None

    # A stop the server refuses shows its reason, not success: the row is held by a focused
    # bitrate box while the streamer is removed elsewhere, then its button is pressed.
    a.type_bitrate(IDLE_UID, "")
    assert app.api("POST", "/api/streamer/remove", {"uid": IDLE_UID}) == (200, "true")
    a.wait(lambda d: IDLE_UID not in app.status_uids(), what="reload kept the streamer")
    a.js("var r=document.querySelector('#streamers .st[data-uid=\"%d\"]');"
         "var b=Array.from(r.querySelectorAll('button')).find(b => b.textContent === '停止');"
         "setTimeout(function () { b.click(); }, 0);" % IDLE_UID)
    a.accept_confirm("确定停止 uid %d 当前的录制？停止后需点重新开始才会继续录。" % IDLE_UID)
    wait_msg(a, "录制列表里没有 uid 为%d的主播" % IDLE_UID, ok=False)
    a.js("document.activeElement.blur()")
    a.wait_text("#streamers", "列表为空，请在上方添加 uid")


def test_log_panel_appends_trims_and_keeps_the_reader_place(page_app, browsers):
    app = page_app()
    a = browsers(app)
    a.login()
    a.wait_text("#log", lambda t: "启动 web UI 服务器" in t)
    before = a.text("#log")

    # A line logged by the program arrives below what was there.
    app.set_config(notifyGroup="第一行")
    a.wait_text("#log", lambda t: '群号 "第一行"' in t)
    assert a.text("#log").startswith(before)

    # Scrolled up, the reader stays where he is; at the bottom, he follows the new text.
    a.js("var p=document.getElementById('log'); p.scrollTop = 0;")
    app.set_config(notifyGroup="第二行")
    a.wait_text("#log", lambda t: '群号 "第二行"' in t)
    assert a.js("return document.getElementById('log').scrollTop") == 0
    a.js("var p=document.getElementById('log'); p.scrollTop = p.scrollHeight;")
    app.set_config(notifyGroup="第三行")
    a.wait_text("#log", lambda t: '群号 "第三行"' in t)
    assert a.js("var p=document.getElementById('log');"
                "return p.scrollHeight - p.scrollTop - p.clientHeight") <= 1

    # Past 300,000 characters only the last 150,000 stay (the program's own buffer holds
    # 1,000,000 bytes, so these three lines reach the page whole).
    big = "x" * 110000
    for mark in "甲乙丙":
        app.set_config(notifyGroup=big + mark)
    a.wait_text("#log", lambda t: big + '丙"' in t, timeout=20)
    text = a.text("#log")
    assert 110000 < len(text) <= 150000 + 2000, len(text)
    assert "启动 web UI 服务器" not in text and big + '甲"' not in text
    assert text.endswith("\n")


def test_program_gone_and_back_the_page_says_so_and_carries_on(page_app, browsers):
    app = page_app()
    a = browsers(app)
    a.login()
    a.wait(lambda d: value(a, "#recordSubdir") == "record", what="settings not filled")
    app.stop()
    # Polls fail quietly while the program is away; a change says that nothing was reached.
    a.allowed.append(r"^%s/api/\S+ - Failed to load resource: net::ERR_CONNECTION_REFUSED$"
                     % re.escape(app.origin))
    a.el("#saveBtn").click()
    wait_msg(a, "连接失败", ok=False)
    assert not a.visible("#login")
    # The program started again on its port: the next polls show its state again, and the
    # log panel shows the new run's log from its start (its offsets mean nothing to the old).
    app.start()
    app.set_config(notifyGroup="重启之后")
    a.wait(lambda d: value(a, "#notifyGroup") == "重启之后", timeout=20, what="polling stopped")
    a.wait_text("#log", lambda t: '群号 "重启之后"' in t)
    shown = a.text("#log").splitlines()
    assert shown[0] == app.rec.lines[0] and set(shown) <= set(app.rec.lines), shown
    assert not a.visible("#login")
    a.el("#autoMerge").click()
    a.wait(lambda d: app.config()["autoMerge"] is True, what="change after the restart not saved")


ROW_BOXES = """return Array.from(document.querySelectorAll('#streamers .st')).map(function (r) {
    var box = function (e) {
      var b = e.getBoundingClientRect();
      return [b.left, b.right, (b.top + b.bottom) / 2];
    };
    return {row: box(r), parts: Array.from(r.querySelectorAll('*')).filter(function (e) {
              return e.getBoundingClientRect().width > 0; }).map(box),
            uid: box(r.querySelector('.uid')),
            buttons: Array.from(r.querySelectorAll('button')).map(box)};
  });"""


def test_rows_fit_phones_and_stay_on_one_line_in_the_desktop_column(page_app, browsers, sim):
    uids = [(IDLE_UID, "名字很长很长很长很长很长很长很长很长的主播<&>"), (1003, "短")]
    for uid, name in uids:
        sim.control.add_streamer(uid, name)
    sim.control.go_live(1003, "标题" * 80)
    app = page_app([{"uid": u, "danmu": False, "record": False, "bitrate": 0} for u, _ in uids])
    a = browsers(app, width=1200)
    a.login()
    a.wait(lambda d: row_state(a, 1003) == "直播中", timeout=30)
    for width in (360, 375, 1200):
        if width < 600:
            a.phone(width)
        else:
            a.driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        a.driver.refresh()
        a.wait(lambda d: row_state(a, 1003) == "直播中", timeout=30)
        view = a.js("return window.innerWidth")
        assert view == width if width < 600 else view >= 1100, (width, view)
        assert a.js("return document.documentElement.scrollWidth") <= view, width
        rows = a.js(ROW_BOXES)
        assert len(rows) == 2
        for r in rows:
            left, right, _ = r["row"]  # [left, right, vertical centre]
            # Nothing of a row sticks out of it (the long name and title are cut).
            assert all(p[0] >= left - 0.5 and p[1] <= right + 0.5 for p in r["parts"]), width
            lines = {round(b[2]) for b in r["buttons"]}
            assert len(lines) == 1, (width, r["buttons"])
            if width < 600:
                # The buttons share a line of their own across the row.
                assert abs(r["buttons"][0][2] - r["uid"][2]) > 10, width
                assert sum(b[1] - b[0] for b in r["buttons"]) > 0.8 * (right - left), width
            else:
                # One line per streamer inside the centred column.
                assert right - left <= 1000, width
                assert abs(r["buttons"][0][2] - r["uid"][2]) <= 1, width
