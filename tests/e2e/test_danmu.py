"""Danmu capture of the real program against the simulated site's danmaku service: the three
danmu files, reconnects into the same files for as long as the live goes on, a hostile service,
and stopping."""
import json
import os
import re
import time

import pytest

from recorder import Recorder

UID = 2002
NAME = "阿弹"
TITLE = "弹幕之夜"
LABEL = "%s（%d）" % (NAME, UID)


def user(uid, name, avatar=""):
    u = {"userId": uid, "nickname": name}
    if avatar:
        u["avatar"] = [{"cdn": "sim", "url": avatar}]
    return u


def comment(text, ms, uid=7, name="观众", avatar=""):
    return {"content": text, "sendTimeMs": ms, "userInfo": user(uid, name, avatar)}


class Setup:
    def __init__(self, tmp_path, sim, env):
        self.folder = str(tmp_path)
        self.sim = sim
        self.c = sim.control
        self.env = env
        os.mkdir(os.path.join(self.folder, "save"))
        self.save_dir = os.path.join(self.folder, "save", "record")
        self.rec = None
        self.c.add_streamer(UID, NAME)
        self.c.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})

    def config_path(self):
        return os.path.join(self.folder, "config.json")

    def write_config(self, danmu=True):
        cfg = {"uids": [{"uid": UID, "danmu": danmu, "record": False, "bitrate": 0}],
               "webPort": 0, "directory": os.path.join(self.folder, "save")}
        tmp = self.config_path() + ".edit"
        with open(tmp, "w") as f:
            json.dump(cfg, f, indent=4, ensure_ascii=False)
        os.replace(tmp, self.config_path())

    def start(self):
        self.write_config()
        self.rec = Recorder(self.folder, self.env).start()
        self.rec.wait_line("开始监控设置文件config.json")
        return self.rec

    def connections(self):
        # the only live of the site, so every connection is the capture's
        return self.c.call("GET", "/danmaku/connections")

    def wait_entered(self, count, timeout=30):
        """Waits until `count` connections have entered the room and the last one is open."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            cs = [c for c in self.connections() if c["entered"]]
            if len(cs) >= count and cs[-1]["open"]:
                return cs
            time.sleep(0.05)
        raise AssertionError("no entered connection %d; log:\n%s" % (count, "\n".join(self.rec.lines)))

    def push(self, *comments):
        self.c.call("POST", "/danmaku/push", {"kind": "action", "items": [
            {"signalType": "CommonActionSignalComment", "payloads": list(comments)}]})

    def wait_jsonl(self, count, timeout=15):
        """The capture's JSONL lines once `count` comments are in it (still in the recording
        folder while the capture runs)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            p = self.ass_path()
            if p:
                lines = read_lines(p[:-len(".ass")] + ".jsonl")
                if len(lines) >= 1 + count:
                    return lines
            time.sleep(0.05)
        raise AssertionError("the jsonl never had %d comments" % count)

    def ass_path(self):
        for line in self.rec.lines:
            m = re.search("本次录制的 ass 文件保存在(.+)$", line)
            if m:
                return m.group(1)
        return None

    def stop_by_config(self):
        self.write_config(danmu=False)
        self.rec.wait_line("开始停止录制%s的liveID为.+直播弹幕" % re.escape(LABEL))
        self.rec.wait_line(re.escape(LABEL) + "的直播弹幕录制已经结束")

    def saved(self, timeout=10):
        """The three files in the save folder, once all are there."""
        base = os.path.basename(self.ass_path())[:-len(".ass")]
        names = [base + ext for ext in (".ass", ".nick.ass", ".jsonl")]
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if all(os.path.exists(os.path.join(self.save_dir, n)) for n in names):
                return [os.path.join(self.save_dir, n) for n in names]
            time.sleep(0.05)
        raise AssertionError("danmu files not moved: %s" % os.listdir(self.save_dir))


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    assert text == "" or text.endswith("\n"), "last line not whole"
    return text.splitlines()


def dialogue(path):
    return [l for l in read_lines(path) if l.startswith("Dialogue: ")]


@pytest.fixture
def setup(tmp_path, sim, sim_env):
    s = Setup(tmp_path, sim, sim_env)
    yield s
    if s.rec is not None:
        s.rec.kill()


def test_comments_land_in_the_three_files(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    rec.wait_line("开始录制" + re.escape(LABEL) + "的直播弹幕")
    s.wait_entered(1)
    now = int(time.time() * 1000)
    s.push(comment("你好 <b>&", now + 1500, uid=7, name="观众,甲", avatar="https://a/7.jpg"),
           comment("两行\n{\\fs200}大", now + 2750, uid=8, name="乙"))
    lines = s.wait_jsonl(2)
    s.stop_by_config()
    ass, nick, jsonl = s.saved()

    meta = json.loads(read_lines(jsonl)[0])
    assert list(meta) == ["playResX", "playResY", "fontSize", "startTime"]
    start = meta["startTime"]
    recs = [json.loads(l) for l in read_lines(jsonl)[1:]]
    assert [list(r) for r in recs] == [["t", "uid", "name", "avatar", "content", "lane",
                                        "width"]] * 2
    assert [(r["uid"], r["name"], r["avatar"], r["content"]) for r in recs] == [
        (7, "观众,甲", "https://a/7.jpg", "你好 <b>&"), (8, "乙", "", "两行\n{\\fs200}大")]
    for r, ms in zip(recs, (now + 1500, now + 2750)):
        assert r["t"] == pytest.approx((ms * 1_000_000 - start) / 1e9, abs=1e-6)
    assert "\\u003cb\\u003e\\u0026" in lines[1]

    # Both ASS files: one whole line per comment; the comma is gone from the Name field, the line
    # break is a blank and the braces show as text.
    for path in (ass, nick):
        d = dialogue(path)
        assert len(d) == 2, d
        assert ",Danmu,观众 甲(7),20,20,2,," in d[0]
        # A joiner after the backslash: no escape of outside text is read as one.
        assert d[1].endswith("两行 \\{\\\u2060fs200\\}大"), d[1]
    t0 = recs[0]["t"]
    assert dialogue(ass)[0].startswith("Dialogue: 0,0:00:%05.2f," % (int(t0 * 100) / 100))
    assert "开始录制" + LABEL + "的直播弹幕" in "\n".join(rec.lines)


def test_dropped_connection_reconnects_into_the_same_files(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    s.wait_entered(1)
    now = int(time.time() * 1000)
    s.push(comment("掉线前", now + 1000))
    s.wait_jsonl(1)
    s.c.call("POST", "/danmaku/push", {"kind": "drop"})
    rec.wait_line(r"\[WARN\] 因意外结束录制" + re.escape(LABEL) + "的直播弹幕，尝试重启录制")
    s.wait_entered(2)
    s.push(comment("重连后", now + 9000))
    s.wait_jsonl(2)
    s.stop_by_config()
    ass, nick, jsonl = s.saved()
    lines = read_lines(jsonl)
    start = json.loads(lines[0])["startTime"]
    recs = [json.loads(l) for l in lines[1:]]
    assert [r["content"] for r in recs] == ["掉线前", "重连后"]
    assert recs[1]["t"] == pytest.approx(((now + 9000) * 1_000_000 - start) / 1e9, abs=1e-6)
    assert [len(dialogue(p)) for p in (ass, nick)] == [2, 2]
    assert rec.count("本次录制的 ass 文件保存在") == 1  # one file set for the whole live
    assert sorted(os.listdir(s.save_dir)) == sorted(os.path.basename(p) for p in (ass, nick, jsonl))


def test_failed_reconnects_go_on_while_the_live_does(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    s.wait_entered(1)
    s.c.fail("startPlay", "badjson")  # every new library instance fails from here on
    s.c.call("POST", "/danmaku/push", {"kind": "drop"})
    rec.wait_line("重连" + re.escape(LABEL) + "的直播弹幕连续失败 3 次，结束本场弹幕录制",
                  timeout=60)
    assert rec.count("重连" + re.escape(LABEL) + "的直播弹幕失败：") == 3
    s.c.clear_failures("startPlay")
    s.wait_entered(2)  # the capture was still trying, and got back in
    s.push(comment("恢复后", int(time.time() * 1000) + 500))
    s.wait_jsonl(1)
    s.c.end(UID)
    s.c.call("POST", "/danmaku/push", {"kind": "status", "type": 1})  # the room says: closed
    rec.wait_line(re.escape(LABEL) + "的直播弹幕录制已经结束", timeout=60)
    ass, nick, jsonl = s.saved()
    assert [json.loads(l)["content"] for l in read_lines(jsonl)[1:]] == ["恢复后"]
    assert rec.count("本次录制的 ass 文件保存在") == 1


def thread_count(rec):
    return len(os.listdir("/proc/%d/task" % rec.proc.pid))


def test_hostile_service_neither_grows_threads_nor_loses_queued_comments(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    s.wait_entered(1)
    s.push(comment("之前", int(time.time() * 1000) + 100))
    s.wait_jsonl(1)
    before = thread_count(rec)
    s.c.call("POST", "/danmaku/push", {"kind": "enterAcks", "count": 1000})
    s.push(comment("之后", int(time.time() * 1000) + 200))
    s.wait_jsonl(2)  # every answer before it has been handled
    # flat: at most the program's own short-lived tasks beside, not one per answer
    assert thread_count(rec) <= before + 3
    start = int(time.time() * 1000) + 1000
    s.c.call("POST", "/danmaku/push", {"kind": "commentsThenDrop", "count": 20, "startMs": start})
    lines = s.wait_jsonl(22)
    got = [json.loads(l)["content"] for l in lines[1:]]
    assert got == ["之前", "之后"] + ["弹幕 %d" % i for i in range(20)]
    s.wait_entered(2)  # and the capture goes on
    s.stop_by_config()
    assert [json.loads(l)["content"] for l in read_lines(s.saved()[2])[1:]] == got


def test_connection_dropping_every_few_seconds_for_a_minute(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    pushed = []
    end = time.monotonic() + 60
    n = 0
    while time.monotonic() < end:
        n += 1
        s.wait_entered(n, timeout=90)
        now = int(time.time() * 1000)
        batch = ["第%d段 %d" % (n, i) for i in range(3)]
        s.push(*[comment(t, now + i) for i, t in enumerate(batch)])
        pushed += batch
        s.wait_jsonl(len(pushed))
        time.sleep(5)  # the connection lives a few seconds
        s.c.call("POST", "/danmaku/push", {"kind": "drop"})
    s.stop_by_config()
    ass, nick, jsonl = s.saved()
    assert [json.loads(l)["content"] for l in read_lines(jsonl)[1:]] == pushed
    assert len(dialogue(ass)) == len(pushed)
    assert rec.count("本次录制的 ass 文件保存在") == 1  # one file set for the whole live
    assert n >= 5


def test_stop_closes_and_moves_the_files(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    s.wait_entered(1)
    s.push(comment("停止前", int(time.time() * 1000) + 500))
    s.wait_jsonl(1)
    s.stop_by_config()
    ass, nick, jsonl = s.saved()
    assert [json.loads(l)["content"] for l in read_lines(jsonl)[1:]] == ["停止前"]
    assert not any(n.endswith((".ass", ".jsonl")) for n in os.listdir(os.path.dirname(s.ass_path())))
    # the stop is final: the connection is closed and none follows although the live goes on
    end = time.monotonic() + 10
    while [c for c in s.connections() if c["open"]] and time.monotonic() < end:
        time.sleep(0.05)
    assert not [c for c in s.connections() if c["open"]]
    assert rec.count("尝试重启录制") == 0
    assert len(s.connections()) == 1


def test_shutdown_ends_the_capture_with_its_files_moved(setup):
    s = setup
    s.c.go_live(UID, TITLE)
    rec = s.start()
    s.wait_entered(1)
    s.push(comment("退出前", int(time.time() * 1000) + 500))
    s.wait_jsonl(1)
    rec.signal()
    rec.wait_line(re.escape(LABEL) + "的直播弹幕录制已经结束")
    ass, nick, jsonl = s.saved()
    assert [json.loads(l)["content"] for l in read_lines(jsonl)[1:]] == ["退出前"]
    assert rec.count("尝试重启录制") == 0
