"""Start-up, command line, configuration checks, hot reload and the quit signals."""
import json
import os
import re
import signal
import subprocess
import time

import pytest

from recorder import Recorder, run_once

STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
KEYS = ["uids", "directory", "webPort", "autoMerge", "mergeDelVideo", "mergeDelDanmu",
        "mergeOutputDir", "mergeBitrate", "defaultBitrate", "webExternal", "authToken",
        "notifyUrl", "notifyToken", "notifyGroup", "notifyLiveOn", "notifyLiveOff",
        "notifyRecordStart", "notifyMergeDone", "ffmpegPath", "recordFormat", "recordSubdir",
        "mergeSubdir"]


@pytest.fixture
def env(sim_env):
    # start-up asks the site for its device id and live list: point it at the simulated site
    return sim_env


def write_config(folder, obj_or_text):
    text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text, indent=4)
    with open(os.path.join(folder, "config.json"), "w") as f:
        f.write(text)


def read_config(folder):
    with open(os.path.join(folder, "config.json")) as f:
        return f.read()


def test_command_line_statuses(tmp_path):
    code, out, err = run_once(tmp_path, ["-h", "-config", str(tmp_path)])
    assert code == 0
    assert out.startswith("本程序用于录制 Zelvo 主播的直播弹幕")
    assert "  -vbitrate int\n" in out

    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path), "stray"])
    assert code == 1
    assert "  -config string" in out
    assert not (tmp_path / "config.json").exists()

    code, _, err = run_once(tmp_path, ["-nosuchflag"])
    assert code == 2
    assert err.startswith("flag provided but not defined: -nosuchflag\n")

    code, _, err = run_once(tmp_path, ["-help"])
    assert code == 0 and "Usage of" in err


def test_first_start_writes_defaults_and_quits_on_signals(tmp_path, env):
    r = Recorder(tmp_path, env).start()
    try:
        r.wait_line("创建设置文件config.json，请在 uids 里填入要录制弹幕的主播 uid 列表")
        r.wait_line(r"\[WARN\] 请在config.json的 uids 里填入要录制弹幕的主播 uid 列表")
        r.wait_line("开始监控设置文件config.json")
        text = read_config(tmp_path)
        assert text.startswith('{\n    "uids": [],\n    "directory": ""')
        cfg = json.loads(text)
        assert list(cfg) == KEYS
        assert re.fullmatch(r"[0-9a-f]{24}", cfg["authToken"])
        assert cfg["authToken"] not in "\n".join(r.lines)
        # It holds the management token: readable by its owner only.
        assert oct(os.stat(tmp_path / "config.json").st_mode & 0o777) == "0o600"
        assert all(re.match(STAMP, l) for l in r.lines)

        r.signal(signal.SIGINT)
        r.wait_line("收到 interrupt 信号，正在退出（再按一次可强制退出）")
        r.wait_line("正在退出各主播的循环")
        time.sleep(0.3)
        r.signal(signal.SIGTERM)
        assert r.wait_exit(5) == 1
        assert r.count("再次收到退出信号，强制退出") == 1
        assert r.count("本程序结束运行") == 0
    finally:
        r.kill()


@pytest.mark.parametrize("cfg,line", [
    ({"uids": [0]}, "config.json里的 uid 必须大于 0"),
    ({"webPort": 1023}, "config.json里的 webPort 必须为 0（不启动 web UI）或者大于 1023 且少于 65536"),
    ({"directory": "/nonexistent/zl"}, "config.json里的directory必须是存在的文件夹：/nonexistent/zl"),
    ({"recordSubdir": "con"}, "config.json里的recordSubdir不能包含路径分隔符或非法字符：con"),
    ({"mergeSubdir": "record"}, "config.json里的recordSubdir和mergeSubdir不能相同"),
    ({"uids": [{"uid": 5, "bitrate": -1}]}, "config.json里的uid 5的bitrate不能小于 0"),
    ({"webPort": "80"}, "webPort"),
])
def test_bad_values_stop_start_up(tmp_path, env, cfg, line):
    write_config(tmp_path, cfg)
    before = read_config(tmp_path)
    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path), "-record", str(tmp_path)], env)
    assert code == 1
    errors = [l for l in out.splitlines() if "[ERROR]" in l]
    assert len(errors) == 1 and line in errors[0], out
    assert read_config(tmp_path) == before


def test_config_folder_is_a_directory(tmp_path, env):
    (tmp_path / "config.json").mkdir()
    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path)], env)
    assert code == 1
    assert f"[ERROR] {tmp_path}/config.json 不能是目录" in out


def test_hot_reload(tmp_path, env):
    write_config(tmp_path, {"uids": [], "webPort": 0})
    r = Recorder(tmp_path, env).start()
    try:
        r.wait_line("开始监控设置文件config.json")
        token = json.loads(read_config(tmp_path))["authToken"]
        time.sleep(0.5)
        n = r.count("设置文件config.json被修改，重新读取设置")

        cfg = json.loads(read_config(tmp_path))
        cfg["uids"] = [1001]
        write_config(tmp_path, cfg)
        r.wait_line(r"新增.*（1001）的录制设置")
        time.sleep(1.0)
        # one save burst (the edit) plus the program's own save is at most two reloads
        assert r.count("设置文件config.json被修改，重新读取设置") - n in (1, 2)

        # a half-written file is reported and kept; the program goes on
        write_config(tmp_path, '{"uids": [1001, ')
        r.wait_line(r"\[ERROR\] 设置文件config.json的内容不符合 json 格式，请检查其内容")
        time.sleep(0.5)
        assert read_config(tmp_path) == '{"uids": [1001, '
        assert r.proc.poll() is None

        cfg["uids"] = []
        del cfg["authToken"]
        write_config(tmp_path, cfg)
        r.wait_line("已生成 web UI 管理口令")
        r.wait_line(r".*（1001）的录制设置被删除")
        time.sleep(0.5)
        new = json.loads(read_config(tmp_path))["authToken"]
        assert re.fullmatch(r"[0-9a-f]{24}", new) and new != token
        assert new not in "\n".join(r.lines)
    finally:
        r.kill()


def test_quit_waits_the_grace_then_ends_with_zero(tmp_path, env):
    write_config(tmp_path, {"webPort": 0})
    r = Recorder(tmp_path, env).start()
    try:
        r.wait_line("开始监控设置文件config.json")
        start = time.monotonic()
        r.signal(signal.SIGTERM)
        r.wait_line("收到 terminated 信号，正在退出（再按一次可强制退出）")
        r.wait_line("停止监控设置文件config.json", timeout=5)
        r.wait_line("本程序结束运行", timeout=30)
        assert r.wait_exit(5) == 0
        assert time.monotonic() - start >= 19.5
    finally:
        r.kill()


def test_burn_mode_creates_no_config(tmp_path):
    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path), "-danmuburn", "x.jsonl",
                                       "-ffmpeg", "/bin/true"])
    assert not (tmp_path / "config.json").exists()
    assert not (tmp_path / "record").exists()


def test_no_device_id_stops_start_up(tmp_path, sim, sim_env):
    sim.control.fail("root", "nodid")
    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path), "-record", str(tmp_path)], sim_env)
    assert code == 1
    assert "[ERROR] 无法从 Zelvo 获取设备 id，请检查网络后重新启动本程序：" in out


def test_closed_console_does_not_end_the_program(tmp_path, env):
    """`zelvolive | head`: once the reader is gone, log lines fail and the program goes on."""
    from recorder import BIN
    write_config(tmp_path, {"webPort": 0})
    proc = subprocess.Popen([BIN, "-config", str(tmp_path), "-record", str(tmp_path)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=str(tmp_path),
                            env=dict(env, TZ="Asia/Shanghai"))
    try:
        for raw in proc.stdout:
            if "开始监控设置文件config.json" in raw.decode("utf-8", "replace"):
                break
        time.sleep(0.5)
        proc.stdout.close()  # the reader goes away
        # Each removed token makes the program log the reload, then make and save a new token,
        # then log that: a saved token shows it lived through the lines before it.
        tokens = {json.loads(read_config(tmp_path))["authToken"]}
        for _ in range(2):
            cfg = json.loads(read_config(tmp_path))
            del cfg["authToken"]
            write_config(tmp_path, cfg)
            end = time.monotonic() + 15
            while True:
                token = json.loads(read_config(tmp_path) or "{}").get("authToken", "")
                if token and token not in tokens:
                    tokens.add(token)
                    break
                assert proc.poll() is None, "ended with status %s" % proc.returncode
                assert time.monotonic() < end, "no new token written"
                time.sleep(0.05)
        assert proc.poll() is None, "ended with status %s" % proc.returncode
    finally:
        proc.kill()
        proc.wait()
