"""Console commands typed on the real program's standard input, against the simulated site."""
import json
import os
import re
import subprocess
import time

import pytest

from recorder import Recorder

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
    The next list command's heading marks the end of this one's lines."""
    end = "listrecord" if cmd != "listrecord" else "listlive"
    n = len(r.err_lines)
    r.type(cmd, end)
    r.wait_line("^" + STAMP + HEADINGS[cmd] + "$", stderr=True)
    r.wait_line("^" + STAMP + HEADINGS[end] + "$", stderr=True)
    got = r.err_lines[n:]
    last = max(i for i, l in enumerate(got) if l.endswith(HEADINGS[end]))
    return [bare(l) for l in got[:last]]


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
