"""Video recording with real ffmpeg against the simulated site's live streams."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from recorder import Recorder

UID = 1001
NAME = "小鱼"
TITLE = "今晚聊天"
LABEL = "%s（%d）" % (NAME, UID)
STAMP = r"\d{4}-\d\d-\d\d \d\d-\d\d-\d\d"
SAVED = "本次录制的视频保存在(.+)（码率档位：(.+)）$"
BACKING_OFF = (r"\[WARN\] 录制%s的直播视频没有录到内容，直播还在进行，会一直重试（间隔从 2 秒起逐次加倍，"
               r"最长 60 秒），录到内容时再提示$")


def ffprobe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width:format=duration", "-of", "json",
                          path], capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr.decode()
    info = json.loads(out.stdout)
    return info["streams"], float(info["format"].get("duration", 0))


def assert_playable(path, width):
    streams, duration = ffprobe(path)
    kinds = {s["codec_type"]: s for s in streams}
    assert set(kinds) == {"video", "audio"}, streams
    assert kinds["video"]["width"] == width
    assert duration > 1, duration


def ffmpeg_of(folder):
    """Pids of running ffmpeg processes writing into folder."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"ffmpeg") and any(folder.encode() in a for a in argv):
            pids.append(int(pid))
    return pids


@pytest.fixture
def save_root(tmp_path):
    """A save folder on another file system than the recording folder when the machine has one
    (/dev/shm is a tmpfs), so finished files are copied across; else beside it."""
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(tmp_path).st_dev:
        d = tempfile.mkdtemp(prefix="zelvo-save-", dir="/dev/shm")
        yield d, True
        shutil.rmtree(d, ignore_errors=True)
    else:
        d = tmp_path / "save"
        d.mkdir()
        yield str(d), False


class Setup:
    def __init__(self, tmp_path, sim, sim_env, save_root):
        self.folder = str(tmp_path)
        self.sim = sim
        self.env = sim_env
        self.save_root, self.across = save_root
        self.rec_dir = os.path.join(self.folder, "record")
        self.save_dir = os.path.join(self.save_root, "record")
        self.started = []
        sim.control.add_streamer(UID, NAME)

    def config_path(self):
        return os.path.join(self.folder, "config.json")

    def write_config(self, record=True, bitrate=0, fmt=""):
        cfg = {"uids": [{"uid": UID, "danmu": False, "record": record, "bitrate": bitrate}],
               "webPort": 0, "directory": self.save_root, "recordFormat": fmt}
        with open(self.config_path(), "w") as f:
            json.dump(cfg, f, indent=4, ensure_ascii=False)

    def edit_uid(self, **fields):
        """Changes the streamer's entry in the running program's config.json (a reload)."""
        with open(self.config_path()) as f:
            cfg = json.load(f)
        cfg["uids"][0].update(fields)
        tmp = self.config_path() + ".edit"
        with open(tmp, "w") as f:
            json.dump(cfg, f, indent=4, ensure_ascii=False)
        os.replace(tmp, self.config_path())

    def start(self, **config):
        self.write_config(**config)
        r = Recorder(self.folder, self.env).start()
        self.started.append(r)
        return r

    def wait_streaming(self, served, timeout=20):
        """Waits until the site has accepted `served` stream connections and one is open."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            st = self.sim.control.call("GET", "/streamers/%d/streams" % UID)
            if st["served"] >= served and st["open"] >= 1:
                return
            time.sleep(0.05)
        raise AssertionError("no stream connection %d within %ds" % (served, timeout))

    def saved_files(self):
        return sorted(os.listdir(self.save_dir)) if os.path.isdir(self.save_dir) else []


@pytest.fixture
def rec(tmp_path, sim, sim_env, save_root):
    s = Setup(tmp_path, sim, sim_env, save_root)
    yield s
    for r in s.started:
        r.kill()


def seen_or_wait(r, pattern, timeout=15):
    """A line matching pattern, logged already or still to come."""
    if r.count(pattern) == 0:
        r.wait_line(pattern, timeout)


def recorded_path(line, rec, ext):
    path, _ = re.search(SAVED, line).groups()
    assert re.fullmatch(re.escape(rec.rec_dir) + "/" + STAMP + " %s %s\\.%s" % (NAME, TITLE, ext),
                        path), path
    return path


def stop_by_setting(rec, r, live_id, recorded):
    """Switching the record flag off stops the recording: the file is finished and moved."""
    seen_or_wait(r, "开始监控设置文件config.json$")
    rec.edit_uid(record=False)
    r.wait_line("开始停止录制%s的liveID为%s的直播视频$" % (LABEL, live_id), 30)
    target = os.path.join(rec.save_dir, os.path.basename(recorded))
    # ffmpeg has 10 seconds to obey the "q" before it is killed.
    r.wait_line("成功将文件 %s 移动到 %s$" % (re.escape(recorded), re.escape(target)), 40)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 30)
    return target


def test_live_is_recorded_capped_stopped_and_moved(rec):
    live_id = rec.sim.control.go_live(UID, TITLE)
    r = rec.start(bitrate=2500)
    line = r.wait_line(SAVED)
    recorded = recorded_path(line, rec, "mp4")
    # 1000, 2000, 4000, 8000 listed: a cap of 2500 takes 2000.
    assert line.endswith("（码率档位：高清）")
    rec.wait_streaming(1)
    time.sleep(2)
    target = stop_by_setting(rec, r, live_id, recorded)
    assert not os.path.exists(recorded)
    assert rec.saved_files() == [os.path.basename(target)]  # no copy left half-way
    assert_playable(target, 192)
    assert ffmpeg_of(rec.folder) == []


@pytest.mark.parametrize("fmt,cap,quality,width", [
    ("flv", 0, "蓝光 8M", 320),  # no cap: the last (best) entry
    ("ts", 500, "标清", 160),    # below every entry: the first
    ("mkv", 2000, "高清", 192),  # exactly an entry's bitrate
])
def test_formats_and_bitrate_caps(rec, fmt, cap, quality, width):
    live_id = rec.sim.control.go_live(UID, TITLE)
    r = rec.start(bitrate=cap, fmt=fmt)
    line = r.wait_line(SAVED)
    recorded = recorded_path(line, rec, fmt)
    assert line.endswith("（码率档位：%s）" % quality)
    rec.wait_streaming(1)
    time.sleep(2)
    assert_playable(stop_by_setting(rec, r, live_id, recorded), width)


def test_stream_drop_gives_a_second_segment_and_the_live_end_ends_the_recording(rec):
    rec.sim.control.go_live(UID, TITLE)
    r = rec.start()
    first = recorded_path(r.wait_line(SAVED), rec, "mp4")
    rec.wait_streaming(1)
    time.sleep(2)  # the next segment's name carries a later second
    assert rec.sim.control.call("POST", "/streamers/%d/streamdrop" % UID)["dropped"] == 1
    r.wait_line(r"\[WARN\] 因意外结束录制%s的直播视频，尝试重启录制$" % LABEL)
    second = recorded_path(r.wait_line(SAVED), rec, "mp4")
    assert os.path.basename(second) > os.path.basename(first)
    rec.wait_streaming(2)
    time.sleep(2)
    # The live ends: the stream ends with it, and the page does not show it live again.
    rec.sim.control.end(UID)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 40)
    names = [os.path.basename(first), os.path.basename(second)]
    assert rec.saved_files() == names
    for n in names:
        assert_playable(os.path.join(rec.save_dir, n), 320)
    assert r.count("因意外结束录制") == 1


def test_stream_list_unavailable_backs_off_until_the_live_ends(rec):
    rec.sim.control.go_live(UID, TITLE)
    rec.sim.control.fail("startPlay", "noRepresentation")
    r = rec.start()
    why = "uid 为%d的主播没有可用的直播源" % UID
    for n in (1, 2, 3):
        r.wait_line(r"\[WARN\] 暂时取不到%s的直播源，稍后重试（%d/3）：%s$" % (LABEL, n, why))
    # The live goes on: past the three retries the back-off takes over until it ends.
    r.wait_line(BACKING_OFF % LABEL, 30)
    rec.sim.control.end(UID)
    # (why the last lookup failed depends on how far the site had ended the live)
    r.wait_line(r"\[ERROR\] 无法获取%s的直播源，退出录制直播视频：" % LABEL, 90)
    assert r.count("暂时取不到") == 3
    assert r.count(BACKING_OFF % LABEL) == 1
    assert r.count("本次录制的视频保存在") == 0


def test_refused_stream_is_recorded_again_once_it_comes_back(rec):
    live_id = rec.sim.control.go_live(UID, TITLE)
    r = rec.start()
    r.wait_line(SAVED)
    rec.wait_streaming(1)
    rec.sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 8})
    rec.sim.control.call("POST", "/streamers/%d/streamdrop" % UID)
    # The refused runs give nothing: the back-off, then runs until one records.
    r.wait_line(BACKING_OFF % LABEL, 30)
    # Once the site serves the stream again a run gets it and records on.
    rec.wait_streaming(2, timeout=60)
    time.sleep(2)
    last = [l for l in r.lines if re.search(SAVED, l)][-1]
    recorded = re.search(SAVED, last).group(1)
    assert_playable(stop_by_setting(rec, r, live_id, recorded), 320)


def test_shutdown_during_a_recording_leaves_a_playable_file(rec):
    rec.sim.control.go_live(UID, TITLE)
    r = rec.start()
    recorded = recorded_path(r.wait_line(SAVED), rec, "mp4")
    rec.wait_streaming(1)
    time.sleep(2)
    assert ffmpeg_of(rec.folder) != []
    r.signal()
    r.wait_line("%s的直播视频录制已经结束$" % LABEL)
    r.wait_line("本程序结束运行$", 40)
    assert r.wait_exit() == 0
    assert_playable(os.path.join(rec.save_dir, os.path.basename(recorded)), 320)
    assert ffmpeg_of(rec.folder) == []


def test_record_flag_switched_on_while_live_starts_a_recording(rec):
    live_id = rec.sim.control.go_live(UID, TITLE)
    r = rec.start(record=False)
    seen_or_wait(r, "%s正在直播：%s$" % (LABEL, TITLE))
    assert r.count("开始录制") == 0
    seen_or_wait(r, "开始监控设置文件config.json$")
    rec.edit_uid(record=True)
    r.wait_line("开始录制%s的直播视频$" % LABEL, 30)
    recorded = recorded_path(r.wait_line(SAVED), rec, "mp4")
    rec.wait_streaming(1)
    time.sleep(2)
    assert_playable(stop_by_setting(rec, r, live_id, recorded), 320)


def test_startrecord_and_stoprecord_on_the_console(rec):
    live_id = rec.sim.control.go_live(UID, TITLE)
    r = rec.start(record=False)
    seen_or_wait(r, "%s正在直播：%s$" % (LABEL, TITLE))
    r.type("startrecord %d" % UID)
    recorded = recorded_path(r.wait_line(SAVED, 30), rec, "mp4")
    rec.wait_streaming(1)
    time.sleep(2)
    r.type("stoprecord %d" % UID)
    r.wait_line("开始停止录制%s的liveID为%s的直播视频$" % (LABEL, live_id), 30)
    target = os.path.join(rec.save_dir, os.path.basename(recorded))
    r.wait_line("成功将文件 %s 移动到 %s$" % (re.escape(recorded), re.escape(target)), 40)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 30)
    assert_playable(target, 320)
