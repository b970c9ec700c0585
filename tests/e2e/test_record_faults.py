"""Recording under faults, with real ffmpeg against the simulated site: a stalled stream, a
hang-up, a crashed recorder, long titles across file systems, starts in a stream gap, a stream
that refuses, a new live within the resume window, forged titles and kills at any moment."""
import json
import os
import random
import re
import signal
import subprocess
import time

import pytest

from recorder import Recorder
from test_record import (BACKING_OFF, LABEL, NAME, SAVED, TITLE, UID, assert_playable,  # noqa: F401
                         ffmpeg_of, ffprobe, rec, recorded_path, save_root)


def wait_until(cond, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def wait_size(path, size, timeout=20):
    """Waits until the recording at path holds at least size bytes."""
    wait_until(lambda: os.path.exists(path) and os.path.getsize(path) >= size, timeout,
               "%s to reach %d bytes" % (path, size))


def edit_config(rec, change):
    with open(rec.config_path()) as f:
        cfg = json.load(f)
    change(cfg)
    with open(rec.config_path(), "w") as f:
        json.dump(cfg, f, ensure_ascii=False)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1]
    return None


def recording(rec, size, title=TITLE):
    """Starts the program on a live and waits until its file holds size bytes."""
    live_id = rec.sim.control.go_live(UID, title)
    r = rec.start()
    recorded = re.search(SAVED, r.wait_line(SAVED)).group(1)
    rec.wait_streaming(1)
    wait_size(recorded, size)
    return live_id, r, recorded


def test_stop_during_a_stall_finishes_the_file(rec):
    live_id, r, recorded = recording(rec, 100_000)
    # The connection stays open and silent: ffmpeg sits in its read and never sees the "q".
    rec.sim.control.call("POST", "/streamers/%d/streamstall" % UID, {"seconds": 300})
    r.type("stoprecord %d" % UID)
    r.wait_line("开始停止录制%s的liveID为%s的直播视频$" % (LABEL, live_id), 30)
    target = os.path.join(rec.save_dir, os.path.basename(recorded))
    r.wait_line("成功将文件 %s 移动到 %s$" % (re.escape(recorded), re.escape(target)), 30)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 30)
    assert r.count("强制结束") == 0
    assert_playable(target, 320)


def test_hangup_under_an_inherited_ignore_reaches_no_ffmpeg(rec):
    rec.sim.control.go_live(UID, TITLE)
    rec.write_config()
    # Started the way nohup starts it, in a session of its own so the hang-up hits only it.
    r = Recorder(rec.folder, rec.env).start(
        preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN), start_new_session=True)
    rec.started.append(r)
    recorded = recorded_path(r.wait_line(SAVED), rec, "mp4")
    rec.wait_streaming(1)
    [ff] = wait_until(lambda: ffmpeg_of(rec.folder), 10, "ffmpeg")
    hup = 1 << (signal.SIGHUP - 1)
    assert int(proc_status(ff, "SigIgn"), 16) & hup  # the inherited ignore is kept
    assert int(proc_status(ff, "SigBlk"), 16) == 0  # our blocked mask is not
    assert os.getpgid(ff) == ff != os.getpgid(r.proc.pid)
    wait_size(recorded, 50_000)
    os.killpg(r.proc.pid, signal.SIGHUP)  # what a closing terminal sends
    size = os.path.getsize(recorded)
    wait_size(recorded, size + 50_000)  # still recording, into the same file
    assert ffmpeg_of(rec.folder) == [ff]
    assert r.proc.poll() is None
    r.signal()
    r.wait_line("本程序结束运行$", 40)
    assert_playable(os.path.join(rec.save_dir, os.path.basename(recorded)), 320)


def test_a_killed_recorder_leaves_no_ffmpeg_and_the_restart_moves_its_file(rec):
    _, r, recorded = recording(rec, 100_000)
    r.proc.kill()
    r.proc.wait()
    # Its ffmpeg is told to finish (the parent-death signal) and does, without a parent.
    wait_until(lambda: not ffmpeg_of(rec.folder), 15, "the orphaned ffmpeg to end")
    assert os.path.exists(recorded)

    again = Recorder(rec.folder, rec.env).start()
    rec.started.append(again)
    again.wait_line("发现上次运行留下的文件 %s，移动到保存文件夹$" % re.escape(recorded))
    target = os.path.join(rec.save_dir, os.path.basename(recorded))
    again.wait_line("成功将文件 %s 移动到 %s$" % (re.escape(recorded), re.escape(target)))
    assert_playable(target, 320)
    # The live goes on, so the restarted program records it again, into a new file.
    assert re.search(SAVED, again.wait_line(SAVED)).group(1) != recorded


@pytest.mark.parametrize("victim", ["ffmpeg", "recorder and ffmpeg"])
def test_a_kill_at_any_moment_leaves_a_playable_mp4(rec, victim):
    rec.sim.control.go_live(UID, TITLE)
    r = rec.start()
    recorded = recorded_path(r.wait_line(SAVED), rec, "mp4")
    launched = time.monotonic()
    rec.wait_streaming(1)
    [ff] = wait_until(lambda: ffmpeg_of(rec.folder), 10, "ffmpeg")
    time.sleep(random.uniform(3, 7))  # a random moment, not a wait for anything
    if victim != "ffmpeg":
        os.kill(ff, signal.SIGSTOP)  # no chance to finish on the parent-death signal
        r.proc.kill()
    os.kill(ff, signal.SIGKILL)
    took = time.monotonic() - launched
    if victim == "ffmpeg":
        # The recorder takes the failed run as any other: the file is moved and kept.
        target = os.path.join(rec.save_dir, os.path.basename(recorded))
        r.wait_line("成功将文件 %s 移动到 %s$" % (re.escape(recorded), re.escape(target)))
        recorded = target
    streams, duration = ffprobe(recorded)
    assert {s["codec_type"] for s in streams} == {"video", "audio"}
    # The site sends its first 5 seconds at once, then runs in real time; a kill loses the
    # fragment being gathered (one keyframe interval, 1 s here).
    assert took - 3 <= duration <= took + 5 + 1, (took, duration)


def test_long_title_and_its_danmu_files_move_across_file_systems(rec):
    title = "长" * 83 + "a"  # 250 bytes
    assert len(title.encode()) == 250
    rec.sim.control.go_live(UID, title)
    rec.write_config()
    edit_config(rec, lambda c: c["uids"][0].update(danmu=True))
    r = Recorder(rec.folder, rec.env).start()
    rec.started.append(r)
    path = re.search(SAVED, r.wait_line(SAVED)).group(1)
    rec.wait_streaming(1)
    wait_size(path, 50_000)
    rec.sim.control.end(UID)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 40)
    base = os.path.basename(path)[:-len(".mp4")]
    want = sorted([base + ".mp4", base + ".ass", base + ".nick.ass", base + ".jsonl"])
    wait_until(lambda: sorted(rec.saved_files()) == want, 60, "all four files saved")
    assert all(len(n.encode()) <= 255 for n in want)
    assert r.count("失败") == 0
    assert_playable(os.path.join(rec.save_dir, base + ".mp4"), 320)
    for n in want:
        assert os.path.getsize(os.path.join(rec.save_dir, n)) > 0
    assert os.listdir(rec.rec_dir) == []


def test_startrecord_in_a_stream_gap_is_refused(rec):
    rec.sim.control.go_live(UID, TITLE)
    r = rec.start()
    r.wait_line(SAVED)
    rec.wait_streaming(1)
    rec.sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 8})
    rec.sim.control.call("POST", "/streamers/%d/streamdrop" % UID)
    # Between two runs: the recording waits out its pause, no ffmpeg runs.
    r.wait_line(BACKING_OFF % LABEL, 30)
    r.type("startrecord %d" % UID)
    r.wait_line(r"\[WARN\] 已经在录制%s的直播视频，如要重启录制，请先运行 stoprecord %d$"
                % (LABEL, UID))
    # Once the stream is back the one recording goes on.
    rec.wait_streaming(2, timeout=40)
    assert r.count("开始录制%s的直播视频$" % LABEL) == 1
    assert len(ffmpeg_of(rec.folder)) == 1


RESUMED = r"\[WARN\] %s的直播视频恢复录制，正在录入 (.+)$"


def stamp(line):
    """The log time of a line, in seconds."""
    return time.mktime(time.strptime(line[:19], "%Y/%m/%d %H:%M:%S"))


def test_a_stream_without_media_is_recorded_again_once_it_returns(rec):
    _, r, first = recording(rec, 50_000)
    # Longer than four runs of the back-off (each run takes a few seconds to fail on top of its
    # pause, so the fourth starts some 30 s in): a limit of four empty runs would end it there.
    rec.sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 40})
    rec.sim.control.call("POST", "/streamers/%d/streamdrop" % UID)
    r.wait_line(BACKING_OFF % LABEL, 30)
    resumed = re.search(RESUMED % LABEL, r.wait_line(RESUMED % LABEL, 90)).group(1)
    assert resumed != first
    # The runs in between came ever further apart: 2, 4, 8, 16 s.
    runs = [stamp(l) for l in r.lines if re.search(SAVED, l)]
    assert len(runs) >= 6, r.lines
    gaps = [b - a for a, b in zip(runs[1:-1], runs[2:])]
    assert [g >= want - 1 for g, want in zip(gaps, (2, 4, 8, 16))] == [True] * min(4, len(gaps))
    assert r.count(BACKING_OFF % LABEL) == 1
    assert r.count("下载%s的直播视频出现错误" % LABEL) <= 1
    assert r.count("退出录制直播视频") == 0
    wait_size(resumed, 50_000)

    rec.sim.control.end(UID)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 60)
    ended = len(r.lines)
    assert r.count(RESUMED % LABEL) == 1
    for path in (first, resumed):
        assert_playable(os.path.join(rec.save_dir, os.path.basename(path)), 320)
    assert sorted(rec.saved_files()) == sorted(os.path.basename(p) for p in (first, resumed))
    # Nothing is recorded after the live's end.
    assert ffmpeg_of(rec.folder) == []
    assert not any(re.search(SAVED, l) for l in r.lines[ended:])


@pytest.mark.parametrize("cause", ["refused", "not executable"])
def test_a_stream_that_gives_nothing_is_tried_until_the_live_ends(rec, cause):
    rec.sim.control.go_live(UID, TITLE)
    if cause == "refused":
        rec.sim.control.call("POST", "/streamers/%d/streamrefuse" % UID, {"seconds": 600})
        r = rec.start()
    else:
        fake = os.path.join(rec.folder, "ffmpeg")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(fake, 0o644)
        rec.write_config()
        edit_config(rec, lambda c: c.update(ffmpegPath=fake))
        r = Recorder(rec.folder, rec.env).start()
        rec.started.append(r)
    r.wait_line(BACKING_OFF % LABEL, 30)
    # Past the four runs that used to end the recording, it still goes on.
    wait_until(lambda: r.count(SAVED) >= 5, 60, "a fifth run")
    assert r.count(BACKING_OFF % LABEL) == 1
    assert r.count("下载%s的直播视频出现错误" % LABEL) == 1
    rec.sim.control.end(UID)
    r.wait_line("%s的直播视频录制已经结束$" % LABEL, 90)
    assert r.count("退出录制直播视频") == 0
    # No empty segment left anywhere.
    assert rec.saved_files() == []
    assert not os.path.isdir(rec.rec_dir) or os.listdir(rec.rec_dir) == []
    assert ffmpeg_of(rec.folder) == []


def test_a_new_live_within_the_window_is_a_new_recording(rec):
    first_id, r, first = recording(rec, 50_000)
    rec.sim.control.end(UID)
    second_id = rec.sim.control.go_live(UID, "第二场")
    assert second_id != first_id
    line = r.wait_line("本次录制的视频保存在.* 第二场\\.mp4", 60)
    assert r.count("%s正在直播：第二场$" % LABEL) == 1
    # The first live's file is finished and saved; the new live has its own file and record.
    assert os.path.exists(os.path.join(rec.save_dir, os.path.basename(first)))
    assert r.count("开始录制%s的直播视频$" % LABEL) == 2
    assert "第二场" in line
    assert r.count("因意外结束录制") == 0


def test_a_forged_title_is_shown_escaped(rec):
    title = "夜聊\n2024/05/01 20:00:00 成功将文件 /a 移动到 /b\x1b[2J"
    rec.sim.control.go_live(UID, title)
    r = rec.start(record=False)
    shown = "夜聊\\n2024/05/01 20:00:00 成功将文件 /a 移动到 /b\\x1b[2J"
    r.wait_line(re.escape("%s正在直播：%s" % (LABEL, shown)) + "$", 30)
    r.type("listlive")
    r.wait_line(re.escape(shown) + " https://")
    assert not any(l.startswith("2024/05/01 20:00:00 成功将文件") for l in r.lines)
    assert not any("\x1b" in l for l in r.lines)


@pytest.fixture
def small_disk(tmp_path):
    """A 24 MiB tmpfs to record into (needs root and mount)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    d = tmp_path / "small"
    d.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", str(d)],
                      capture_output=True).returncode != 0:
        pytest.skip("this machine does not let us mount a tmpfs")
    yield str(d)
    subprocess.run(["umount", "-l", str(d)], capture_output=True)


def fill(folder):
    """Writes a file until the file system is full; returns its path."""
    path = os.path.join(folder, "filler")
    block = b"\0" * (1 << 16)
    with open(path, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError:
            pass
    return path


def test_a_full_recording_disk_pauses_once_and_resumes_by_itself(rec, small_disk):
    rec.sim.control.go_live(UID, TITLE)
    rec.write_config()
    r = Recorder(rec.folder, rec.env, args=["-config", rec.folder, "-record", small_disk]).start()
    rec.started.append(r)
    first = re.search(SAVED, r.wait_line(SAVED)).group(1)
    assert first.startswith(small_disk + "/record/")
    rec.wait_streaming(1)
    wait_size(first, 50_000)
    low = r"\[WARN\] 文件夹 .* 所在的磁盘只剩 \d+ MiB 可用空间，不到 2 GiB，请尽快清理$"
    if r.count(low) == 0:
        r.wait_line(low)
    filler = fill(small_disk)
    # ffmpeg fails on the full disk; what it wrote is kept, and no new run starts meanwhile.
    r.wait_line(r"\[WARN\] 文件夹 %s 所在的磁盘已满，录制暂停，腾出空间后会自动继续$"
                % re.escape(small_disk + "/record"), 60)
    saved_first = os.path.join(rec.save_dir, os.path.basename(first))
    seen = r.count("成功将文件 %s 移动到 %s$" % (re.escape(first), re.escape(saved_first)))
    assert seen == 1
    runs = r.count(SAVED)
    os.remove(filler)
    r.wait_line("文件夹 %s 所在的磁盘又有可用空间了" % re.escape(small_disk + "/record"), 30)
    second = re.search(SAVED, r.wait_line(SAVED, 30)).group(1)
    assert r.count(SAVED) == runs + 1 and second != first
    rec.wait_streaming(2, timeout=30)
    wait_size(second, 50_000)
    r.signal()
    r.wait_line("本程序结束运行$", 40)
    assert r.count("所在的磁盘已满") == 1
    assert r.count("不到 2 GiB") == 1
    assert r.count("没有录到内容") <= 1
    assert_playable(saved_first, 320)
    assert_playable(os.path.join(rec.save_dir, os.path.basename(second)), 320)


def danmu_on(small_disk, sim, sim_env, tmp_path):
    """The program capturing danmu into small_disk, in the room; gives it, the .ass and .jsonl
    paths, the save folder and a push(*texts) that sends comments a second apart."""
    sim.control.add_streamer(UID, NAME)
    sim.control.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
    folder = str(tmp_path)
    save = os.path.join(folder, "save")
    os.mkdir(save)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"uids": [{"uid": UID, "danmu": True, "record": False, "bitrate": 0}],
                   "webPort": 0, "directory": save}, f)
    sim.control.go_live(UID, TITLE)
    r = Recorder(folder, sim_env, args=["-config", folder, "-record", small_disk]).start()
    ass = re.search("本次录制的 ass 文件保存在(.+)$",
                    r.wait_line("本次录制的 ass 文件保存在", 30)).group(1)
    jsonl = ass[:-len(".ass")] + ".jsonl"
    wait_until(lambda: any(c["entered"] and c["open"] for c in
                           sim.control.call("GET", "/danmaku/connections")), 30, "the room")
    sent = [0]

    def push(*texts):
        from test_danmu import comment
        # a second apart on the danmu timeline, so every one finds a lane
        start = int(time.time() * 1000) + 500 + sent[0] * 1000
        sim.control.call("POST", "/danmaku/push", {"kind": "action", "items": [
            {"signalType": "CommonActionSignalComment",
             "payloads": [comment(t, start + i * 1000) for i, t in enumerate(texts)]}]})
        sent[0] += len(texts)

    return r, ass, jsonl, os.path.join(save, "record"), push


def fill_during(push, small_disk, ass, jsonl, r):
    """One comment before the disk fills, 240 while it is full (more than the slack of the files'
    last pages, which a full tmpfs still takes); gives the filler."""
    from test_danmu import read_lines
    push("满之前")
    wait_until(lambda: len(read_lines(jsonl)) == 2, 15, "the first comment")
    filler = fill(small_disk)
    for b in range(6):
        push(*["满的时候 %d-%d" % (b, i) for i in range(40)])
    r.wait_line(r"\[WARN\] 弹幕写不进 %s（No space left on device），先留在内存里" % re.escape(ass))
    return filler


def test_comments_wait_out_a_full_disk_and_none_is_lost(sim, sim_env, tmp_path, small_disk):
    from test_danmu import dialogue, read_lines
    r, ass, jsonl, _, push = danmu_on(small_disk, sim, sim_env, tmp_path)
    try:
        filler = fill_during(push, small_disk, ass, jsonl, r)
        os.remove(filler)
        push("有空间以后")
        r.wait_line("积压的弹幕已经写入 %s$" % re.escape(ass), 30)
        total = 1 + 240 + 1
        wait_until(lambda: len(read_lines(jsonl)) == 1 + total, 15, "every comment in the jsonl")
        assert len(dialogue(ass)) == total
        assert len(dialogue(ass[:-len(".ass")] + ".nick.ass")) == total
        assert r.count("没能写入") == 0
        assert r.count("所在的磁盘已满") == 1
    finally:
        r.kill()


def test_held_back_comments_are_written_when_space_returns_without_new_ones(
        sim, sim_env, tmp_path, small_disk):
    """Space returns and no comment follows: the held-back ones are written all the same, so a
    kill right after loses none of them. The connection drops after them: the capture's
    reconnect line shows every one was received before the disk is freed."""
    from test_danmu import dialogue, read_lines
    r, ass, jsonl, _, push = danmu_on(small_disk, sim, sim_env, tmp_path)
    try:
        push("满之前")
        wait_until(lambda: len(read_lines(jsonl)) == 2, 15, "the first comment")
        filler = fill(small_disk)
        push(*["满的时候 %d" % i for i in range(240)])
        sim.control.call("POST", "/danmaku/push", {"kind": "drop"})
        r.wait_line(r"\[WARN\] 弹幕写不进 %s（No space left on device），先留在内存里"
                    % re.escape(ass))
        r.wait_line(r"\[WARN\] 因意外结束录制%s的直播弹幕，尝试重启录制$" % LABEL, 30)
        os.remove(filler)
        total = 1 + 240
        wait_until(lambda: len(read_lines(jsonl)) == 1 + total, 15, "every comment in the jsonl")
        r.wait_line("积压的弹幕已经写入 %s$" % re.escape(ass), 15)
        r.proc.kill()
        r.proc.wait()
        assert len(read_lines(jsonl)) == 1 + total
        assert len(dialogue(ass)) == total
        assert len(dialogue(ass[:-len(".ass")] + ".nick.ass")) == total
    finally:
        r.kill()


def test_a_live_that_ends_while_the_disk_is_full_keeps_its_comments(sim, sim_env, tmp_path,
                                                                    small_disk):
    from test_danmu import dialogue, read_lines
    r, ass, jsonl, saved, push = danmu_on(small_disk, sim, sim_env, tmp_path)
    try:
        filler = fill_during(push, small_disk, ass, jsonl, r)
        sim.control.end(UID)
        r.wait_line(r"\[WARN\] 还有 \d+ 条弹幕在等磁盘空间，%s 先不关闭，腾出空间后写入$"
                    % re.escape(ass), 60)
        assert os.path.exists(jsonl)  # open and in place until its comments are in
        os.remove(filler)
        r.wait_line("积压的弹幕已经写入 %s$" % re.escape(ass), 30)
        r.wait_line("%s的直播弹幕录制已经结束$" % LABEL, 30)
        moved = os.path.join(saved, os.path.basename(jsonl))
        wait_until(lambda: os.path.exists(moved), 30, "the jsonl in the save folder")
        total = 1 + 240
        assert len(read_lines(moved)) == 1 + total
        assert len(dialogue(os.path.join(saved, os.path.basename(ass)))) == total
        assert r.count("没能写入") == 0
    finally:
        r.kill()
