"""Console commands typed on the real program's standard input, against the simulated site."""
import json
import os
import re
import subprocess
import time

import pytest
from datetime import datetime
from zoneinfo import ZoneInfo

from recorder import Recorder
from test_record import ffmpeg_of

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
READY = "现在可以输入命令控制本程序，输入 help 查看全部命令的解释"
WARN = "[WARN] 请输入正确的命令，输入 help 查看全部命令的解释"
HELP = [
    "listlive：列出正在直播的主播",
    "listdanmu：列出正在录制直播弹幕的主播",
    "listrecord：列出正在录制直播视频的主播",
    "adddanmu uid：添加指定主播到录制列表（弹幕和录播都开启），uid 在主播的网页版个人主页查看",
    "deldanmu uid：将指定主播移出录制列表",
    "addrecord uid：开启指定主播的直播视频录制",
    "delrecord uid：关闭指定主播的直播视频录制",
    "startdanmu uid：临时录制指定主播的直播弹幕",
    "stopdanmu uid：停止录制指定主播的直播弹幕",
    "startrecord uid：临时录制指定主播的直播视频",
    "stoprecord uid：停止录制指定主播的直播视频",
    "quit：退出本程序，退出需要等待半分钟左右",
    "help：输出本帮助信息",
]
HEADINGS = {"listlive": "正在直播的主播：", "listdanmu": "正在录制直播弹幕的主播：",
            "listrecord": "正在录制直播视频的主播："}


def write_config(folder, **cfg):
    cfg.setdefault("webPort", 0)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=4, ensure_ascii=False)


def read_config(folder):
    with open(os.path.join(folder, "config.json")) as f:
        return f.read()


def bare(line):
    """A log line without its timestamp (which must be there)."""
    assert re.match(STAMP, line), line
    return line[len("2024/01/01 00:00:00 "):]


def watcher_ready(r, folder):
    """Returns once the program reloads config.json on a change: rewrites the file unchanged
    until a reload is seen (the watcher starts watching only some time after it starts)."""
    text = read_config(folder)
    for _ in range(50):
        with open(os.path.join(folder, "config.json"), "w") as f:
            f.write(text)
        try:
            r.wait_line("设置文件config.json被修改，重新读取设置$", 1)
            return
        except AssertionError:
            continue
    raise AssertionError("config.json changes are not seen")


@pytest.fixture
def console(tmp_path, sim_env):
    started = []

    def start(stdin=subprocess.PIPE, **popen):
        if not (tmp_path / "config.json").exists():
            write_config(tmp_path)
        r = Recorder(tmp_path, sim_env, split_stderr=True).start(stdin, **popen)
        started.append(r)
        r.wait_line("^" + STAMP + re.escape(READY) + "$")
        watcher_ready(r, tmp_path)
        return r

    yield start
    for r in started:
        r.kill()
    for r in started:
        # a sanitizer build reports on standard error and may go on running
        for mark in ("ThreadSanitizer", "AddressSanitizer", "runtime error:"):
            assert not any(mark in l for l in r.err_lines), "\n".join(r.err_lines[-200:])


def seen(r, pattern, timeout=15):
    """A line matching pattern, logged already or coming."""
    if not r.count(pattern):
        r.wait_line(pattern, timeout)


def console_lines(r):
    """The console's own error and warning lines so far, without timestamps."""
    return [bare(l) for l in r.lines if "请输入正确的命令" in l or "错误的命令" in l]


def test_malformed_lines_and_unknown_words(console):
    r = console()
    r.type("", "adddanmu abc", "adddanmu 1 2", "adddanmu -5", "adddanmu +5",
           "adddanmu 18446744073709551616", "adddanmu 9223372036854775808",
           "foo", "Quit", "foo 12", "quit 3")
    r.wait_line(re.escape("[ERROR] 错误的命令：quit 3"))
    r.wait_line(re.escape(WARN))
    assert console_lines(r) == [WARN] * 7 + [
        "[ERROR] 错误的命令：foo", WARN,
        "[ERROR] 错误的命令：Quit", WARN,
        "[ERROR] 错误的命令：foo 12", WARN,
        "[ERROR] 错误的命令：quit 3", WARN,
    ]
    assert r.count("正在准备退出") == 0
    assert r.proc.poll() is None


def test_help_is_printed_as_is(console):
    r = console()
    r.type("help")
    r.wait_line("^" + re.escape(HELP[-1]) + "$")
    i = r.lines.index(HELP[0])
    assert r.lines[i:i + len(HELP)] == HELP


def listing(r, cmd):
    """Types cmd and returns its lines on standard error (heading first), without timestamps.
    The next list command's heading marks the end of this one's lines; the entries of an
    earlier call's closing list may still arrive after the count below, so the lines start at
    cmd's own heading."""
    end = "listrecord" if cmd != "listrecord" else "listlive"
    n = len(r.err_lines)
    r.type(cmd, end)
    r.wait_line("^" + STAMP + HEADINGS[cmd] + "$", stderr=True)
    r.wait_line("^" + STAMP + HEADINGS[end] + "$", stderr=True)
    got = r.err_lines[n:]
    last = max(i for i, l in enumerate(got) if l.endswith(HEADINGS[end]))
    first = max(i for i, l in enumerate(got[:last]) if l.endswith(HEADINGS[cmd]))
    return [bare(l) for l in got[first:last]]


def test_list_commands_nobody_then_two_live_in_uid_order(sim, console, tmp_path):
    for uid, name in ((1003, "三三"), (1001, "小鱼"), (1002, "阿二")):
        sim.control.add_streamer(uid, name)
    write_config(tmp_path, uids=[{"uid": u, "danmu": False, "record": False}
                                 for u in (1003, 1001, 1002)])
    r = console()
    for cmd, heading in HEADINGS.items():
        assert listing(r, cmd) == [heading]

    sim.control.go_live(1003, "三号的直播")
    sim.control.go_live(1001, "一号的直播")
    for _ in range(2):
        r.wait_line("（100[13]）正在直播：", 20)
    assert r.count("三三（1003）正在直播：三号的直播$") == r.count("小鱼（1001）正在直播：一号的直播$") == 1
    url = "https://%s/live/%%d" % sim.host("live")
    assert listing(r, "listlive") == [
        "正在直播的主播：",
        "小鱼（1001）：一号的直播 " + url % 1001,
        "三三（1003）：三号的直播 " + url % 1003,
    ]
    # nothing captures or records here; lists stay off the log on standard output
    assert listing(r, "listdanmu") == ["正在录制直播弹幕的主播："]
    assert not any("正在直播的主播：" in l for l in r.lines)


def test_adddanmu_of_a_uid_the_site_does_not_know(console, tmp_path):
    write_config(tmp_path, uids=[])
    r = console()
    before = read_config(tmp_path)
    r.type("adddanmu 424242")
    r.wait_line(re.escape("[WARN] 不存在 uid 为424242的用户") + "$")
    r.type("listlive")
    r.wait_line(HEADINGS["listlive"], stderr=True)
    assert read_config(tmp_path) == before


def test_addrecord_of_a_new_uid(sim, console, tmp_path):
    sim.control.add_streamer(2002, "新人")
    write_config(tmp_path, uids=[], defaultBitrate=1500)
    r = console()
    r.type("addrecord 2002")
    r.wait_line("开始监听新人（2002）的直播状态$")
    cfg = json.loads(read_config(tmp_path))
    assert cfg["uids"] == [{"uid": 2002, "danmu": False, "record": True, "bitrate": 1500}]
    assert cfg["defaultBitrate"] == 1500


def test_deldanmu_ends_the_cycle_and_saves(sim, console, tmp_path):
    sim.control.add_streamer(1001, "小鱼")
    sim.control.add_streamer(1002, "阿二")
    write_config(tmp_path, uids=[{"uid": 1001, "danmu": False, "record": False},
                                 {"uid": 1002, "danmu": False, "record": False, "bitrate": 800}])
    r = console()
    seen(r, "开始监听小鱼（1001）的直播状态$")
    r.type("deldanmu 1001")
    r.wait_line("成功将小鱼（1001）移出录制列表$")
    r.wait_line("小鱼（1001）的录制设置被删除$")
    r.wait_line("退出小鱼（1001）的循环$")
    assert json.loads(read_config(tmp_path))["uids"] == [
        {"uid": 1002, "danmu": False, "record": False, "bitrate": 800}]
    assert r.count("退出阿二（1002）的循环") == 0


@pytest.mark.parametrize("how", ["devnull", "closed", "no descriptor"])
def test_input_closed_at_start_leaves_the_program_running(sim, console, tmp_path, how):
    sim.control.add_streamer(1001, "小鱼")
    write_config(tmp_path, uids=[])
    if how == "devnull":
        r = console(subprocess.DEVNULL)
    elif how == "closed":
        r = console()
        r.proc.stdin.close()
    else:
        r = console(None, preexec_fn=lambda: os.close(0))
    # the program still follows its settings file
    write_config(tmp_path, uids=[{"uid": 1001, "danmu": False, "record": False}])
    r.wait_line("新增小鱼（1001）的录制设置$")
    r.wait_line("开始监听小鱼（1001）的直播状态$")
    assert r.proc.poll() is None
    assert r.count("handleInput") == 0 and r.count("输入处理发生错误") == 0


def test_over_long_line_then_a_command(console):
    r = console()
    # the dropped line's tail would read as "quit" if it were taken for a line of its own
    r.type("a" * (70 * 1024) + " quit", "help")
    r.wait_line(re.escape("[ERROR] Recovering from panic in handleInput(), the error is: "
                          "输入的一行超过 65536 字节，已丢弃这一行") + "$")
    r.wait_line(re.escape("[ERROR] 输入处理发生错误，尝试重启输入处理") + "$")
    r.wait_line("^" + re.escape(HELP[-1]) + "$")
    i = r.lines.index(HELP[0])
    assert r.lines[i:i + len(HELP)] == HELP
    assert r.count("正在准备退出") == 0 and r.count("错误的命令") == 0


def test_quit_ends_with_zero_after_the_grace(console):
    r = console()
    start = time.monotonic()
    r.type("quit")
    r.wait_line(re.escape("正在准备退出，请等待...") + "$")
    r.wait_line("正在退出各主播的循环$", 5)
    r.wait_line("本程序结束运行$", 30)
    assert r.wait_exit(5) == 0
    assert 19.5 <= time.monotonic() - start < 30


# ---- starting and stopping by hand on a simulated live (video from ffmpeg, danmaku service) ----

FILE_STAMP = r"\d{4}-\d\d-\d\d \d\d-\d\d-\d\d"
ASS_SAVED = "本次录制的 ass 文件保存在(.+)$"
VIDEO_SAVED = "本次录制的视频保存在(.+)（码率档位：.+）$"


def with_saving(tmp_path, **cfg):
    """A config.json whose finished files go to tmp_path/save (recordings stay in tmp_path)."""
    (tmp_path / "save").mkdir(exist_ok=True)
    write_config(tmp_path, directory=str(tmp_path / "save"), **cfg)
    return str(tmp_path / "record"), str(tmp_path / "save" / "record")


def wait_until(cond, what, timeout=30):
    end = time.monotonic() + timeout
    while True:
        got = cond()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("never: %s (last: %r)" % (what, got))
        time.sleep(0.05)


def text_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def saved_path(r, pattern, timeout=30):
    return re.search(pattern, r.wait_line(pattern, timeout)).group(1)


def test_manual_start_and_stop_refused_with_their_messages(sim, console, tmp_path):
    sim.control.add_streamer(1001, "小鱼")
    sim.control.add_streamer(3003, "路人")  # known to the site, not followed
    with_saving(tmp_path, uids=[{"uid": 1001, "danmu": False, "record": False}])
    r = console()
    before = read_config(tmp_path)
    cases = [
        ("startdanmu 424242", "[WARN] 不存在 uid 为424242的用户"),
        ("startrecord 424242", "[WARN] 不存在 uid 为424242的用户"),
        ("startdanmu 1001", "[ERROR] 小鱼（1001）不在直播，取消录制直播弹幕"),
        ("startrecord 1001", "[ERROR] 小鱼（1001）不在直播，取消录制直播视频"),
        ("startdanmu 3003", "[ERROR] 路人（3003）不在直播，取消录制直播弹幕"),
        ("startrecord 3003", "[ERROR] 路人（3003）不在直播，取消录制直播视频"),
        ("stopdanmu 1001", "[WARN] 没有在录制 uid 为1001的主播的直播弹幕"),
        ("stoprecord 1001", "[WARN] 没有在录制 uid 为1001的主播的直播视频"),
        ("stopdanmu 424242", "[WARN] 没有在录制 uid 为424242的主播的直播弹幕"),
    ]
    r.type(*(cmd for cmd, _ in cases))
    # commands run one after another, so their lines come in the order typed
    for cmd, line in cases:
        assert bare(r.wait_line(re.escape(line) + "$", 20)) == line, cmd
    assert r.count("开始录制") == 0
    assert r.count("请输入正确的命令") == 0
    assert read_config(tmp_path) == before


def test_startdanmu_and_stopdanmu_of_a_live_not_followed(sim, console, tmp_path):
    uid, label, title = 2002, "阿弹（2002）", "弹幕之夜"
    sim.control.add_streamer(uid, "阿弹")
    sim.control.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
    live_id = sim.control.go_live(uid, title)
    rec_dir, save_dir = with_saving(tmp_path, uids=[])
    r = console()
    before = read_config(tmp_path)
    # live before start-up: the first fetch of the live list already has it
    r.type("startdanmu %d" % uid)
    r.wait_line("^%s开始录制%s的直播弹幕$" % (STAMP, label), 30)
    ass = saved_path(r, ASS_SAVED)
    r.wait_line("^%s如果想提前结束录制%s的直播弹幕，运行 stopdanmu %d$" % (STAMP, label, uid))
    assert re.fullmatch(re.escape(rec_dir) + "/" + FILE_STAMP + " 阿弹 " + title + r"\.ass", ass), ass
    base = ass[:-len(".ass")]
    files = [base + ext for ext in (".ass", ".nick.ass", ".jsonl")]
    wait_until(lambda: all(os.path.exists(p) for p in files), "the three danmu files")
    wait_until(lambda: [c for c in sim.control.call("GET", "/danmaku/connections")
                        if c["entered"] and c["open"]], "a connection in the room")

    r.type("startdanmu %d" % uid)
    r.wait_line(re.escape("[WARN] 已经在录制%s的直播弹幕，如要重启录制，请先运行 stopdanmu %d"
                          % (label, uid)) + "$")

    ms = int(time.time() * 1000) + 500
    sim.control.call("POST", "/danmaku/push", {"kind": "action", "items": [
        {"signalType": "CommonActionSignalComment", "payloads": [
            {"content": "手动开始", "sendTimeMs": ms,
             "userInfo": {"userId": 7, "nickname": "观众"}}]}]})
    wait_until(lambda: len(text_lines(base + ".jsonl")) == 2, "the comment in the jsonl")

    r.type("stopdanmu %d" % uid)
    r.wait_line("^%s开始停止录制%s的liveID为%s直播弹幕$" % (STAMP, label, live_id))
    r.wait_line("^%s%s的直播弹幕录制已经结束$" % (STAMP, label))
    moved = [os.path.join(save_dir, os.path.basename(p)) for p in files]
    wait_until(lambda: all(os.path.exists(p) for p in moved), "the danmu files moved")
    assert not any(os.path.exists(p) for p in files)
    assert [json.loads(l)["content"] for l in text_lines(moved[2])[1:]] == ["手动开始"]
    assert [l for l in text_lines(moved[0]) if l.startswith("Dialogue: ")][0].endswith("手动开始")
    wait_until(lambda: not [c for c in sim.control.call("GET", "/danmaku/connections")
                            if c["open"]], "the connection closed")
    assert listing(r, "listdanmu") == [HEADINGS["listdanmu"]]
    assert read_config(tmp_path) == before  # flags untouched
    assert r.count("尝试重启录制") == 0


def program_stamp():
    """Now, as the program's file names show it (Recorder runs it in Asia/Shanghai)."""
    return datetime.now(ZoneInfo("Asia/Shanghai")).strftime("%Y-%m-%d %H-%M-%S")


def test_list_commands_with_captures_and_recordings_and_two_lives(sim, console, tmp_path):
    names = {1003: "三三", 1001: "小鱼"}
    for uid, name in names.items():
        sim.control.add_streamer(uid, name)
    sim.control.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
    first = {1003: sim.control.go_live(1003, "三号的直播"), 1001: sim.control.go_live(1001, "一号的直播")}
    rec_dir, _ = with_saving(tmp_path, uids=[{"uid": u, "danmu": False, "record": False}
                                             for u in names])
    r = console()
    before = read_config(tmp_path)
    url = "https://%s/live/%%d" % sim.host("live")
    label = {uid: "%s（%d）" % (name, uid) for uid, name in names.items()}

    video = {}
    for uid in names:  # 1003 first: the lists must not follow the order of starting
        r.type("startdanmu %d" % uid)
        saved_path(r, ASS_SAVED)
        r.type("startrecord %d" % uid)
        r.wait_line("^%s开始录制%s的直播视频$" % (STAMP, label[uid]), 30)
        r.wait_line("^%s如果想提前结束录制%s的直播视频，运行 stoprecord %d$" % (STAMP, label[uid], uid))
        video[uid] = saved_path(r, VIDEO_SAVED)
        assert re.fullmatch(re.escape(rec_dir) + "/" + FILE_STAMP + " " + names[uid] + " .+\\.mp4",
                            video[uid]), video[uid]
    r.type("startrecord 1003")
    r.wait_line(re.escape("[WARN] 已经在录制三三（1003）的直播视频，如要重启录制，请先运行 stoprecord 1003")
                + "$")
    assert listing(r, "listdanmu") == [HEADINGS["listdanmu"],
                                       "小鱼（1001）：一号的直播 " + url % 1001,
                                       "三三（1003）：三号的直播 " + url % 1003]
    assert listing(r, "listrecord") == [HEADINGS["listrecord"],
                                        "小鱼（1001）：" + video[1001],
                                        "三三（1003）：" + video[1003]]

    # 1001 starts a new live: the old live is over, so its recording and danmu capture end (the
    # recording sees the new live id on its resume, the cycle ends what is left); they never go
    # on into the new live under the old name.
    second = sim.control.go_live(1001, "第二场")
    assert first[1001] < second
    seen(r, re.escape("小鱼（1001）开始了新的一场直播（liveID %s），上一场（liveID %s）的视频录制到此结束"
                      % (second, first[1001])) + "$", 40)
    seen(r, re.escape("小鱼（1001）的上一场直播（liveID %s）已经结束，停止它的弹幕和视频录制"
                      % first[1001]) + "$", 30)
    seen(r, "小鱼（1001）的直播弹幕录制已经结束$", 30)
    assert r.count("因意外结束录制") == 0
    wait_until(lambda: listing(r, "listrecord") == [HEADINGS["listrecord"],
                                                    "三三（1003）：" + video[1003]],
               "the old recording of 1001 gone from listrecord")
    # the next recording of 1001 gets its own file name only in a later second
    wait_until(lambda: program_stamp() > os.path.basename(video[1001])[:19], "a later second")
    r.type("startdanmu 1001")
    saved_path(r, ASS_SAVED)
    r.type("startrecord 1001")
    new = saved_path(r, VIDEO_SAVED)
    assert "第二场" in new
    assert listing(r, "listdanmu") == [HEADINGS["listdanmu"],
                                       "小鱼（1001）：第二场 " + url % 1001,
                                       "三三（1003）：三号的直播 " + url % 1003]
    assert listing(r, "listrecord") == [HEADINGS["listrecord"],
                                        "小鱼（1001）：" + new,
                                        "三三（1003）：" + video[1003]]

    # stopping 1001 stops its live, and leaves 1003 alone
    r.type("stoprecord 1001", "stopdanmu 1001")
    stop = re.compile("开始停止录制小鱼（1001）的liveID为(.+?)(的直播视频|直播弹幕)$")
    stops = wait_until(lambda: [stop.search(l).groups() for l in r.lines if stop.search(l)]
                       if r.count(stop.pattern) == 2 else None, "two stop lines")
    assert sorted(stops) == sorted((second, kind) for kind in ("的直播视频", "直播弹幕"))
    seen(r, "小鱼（1001）的直播视频录制已经结束$", 40)
    wait_until(lambda: r.count("小鱼（1001）的直播弹幕录制已经结束$") == 2,
               "both danmu captures of 1001 ended", 40)
    # the records are cleared by part finishing, right after the lines above
    wait_until(lambda: listing(r, "listdanmu") == [HEADINGS["listdanmu"],
                                                   "三三（1003）：三号的直播 " + url % 1003],
               "1001 gone from listdanmu")
    wait_until(lambda: listing(r, "listrecord") == [HEADINGS["listrecord"],
                                                    "三三（1003）：" + video[1003]],
               "1001 gone from listrecord")
    assert r.count("三三（1003）的直播(视频|弹幕)录制已经结束") == 0

    r.type("stoprecord 1003", "stopdanmu 1003")
    for kind in ("视频", "弹幕"):
        seen(r, "三三（1003）的直播%s录制已经结束$" % kind, 40)
    wait_until(lambda: listing(r, "listdanmu") == [HEADINGS["listdanmu"]], "listdanmu empty")
    wait_until(lambda: listing(r, "listrecord") == [HEADINGS["listrecord"]], "listrecord empty")
    assert ffmpeg_of(str(tmp_path)) == []
    assert read_config(tmp_path) == before  # flags untouched by starting and stopping by hand
