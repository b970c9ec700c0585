"""The automatic merge with real ffmpeg against the simulated site: lives that end are joined,
their danmu remapped and burned into one mp4; sources go only after a proven output."""
import datetime
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from zoneinfo import ZoneInfo

import pytest

from recorder import Recorder

A, B = 3001, 3002
NAMES = {A: "阿合", B: "阿并"}
TITLE = "合并之夜"
SAVED = "本次录制的视频保存在(.+)（码率档位：.+）$"
STAMP_FMT = "%Y-%m-%d %H-%M-%S"
TZ = "Asia/Shanghai"  # the zone Recorder runs the program in


def label(uid):
    return "%s（%d）" % (NAMES[uid], uid)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,width,height:format=duration", "-of", "json", path],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    info = json.loads(out.stdout)
    return info["streams"], float(info["format"]["duration"])


def gray_frame(path, t, w=320, h=180):
    """One frame at t seconds, scaled to w x h, as 8-bit gray bytes."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-ss", "%.3f" % t, "-i",
                          path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                          "-s", "%dx%d" % (w, h), "-"],
                         check=True, capture_output=True, timeout=60).stdout
    assert len(out) == w * h, (path, t, len(out))
    return out


def diff(a, b, rows=None, w=320):
    """Mean absolute difference, over the whole frame or over its first rows (lane 0)."""
    n = len(a) if rows is None else rows * w
    return sum(abs(x - y) for x, y in zip(a[:n], b[:n])) / n


def comment(text, ms, uid=7, name="观众"):
    return {"content": text, "sendTimeMs": ms, "userInfo": {"userId": uid, "nickname": name}}


def name_time(path):
    """The start time at the front of a file name (the recorder's zone), seconds since 1970."""
    stamp = os.path.basename(path)[:19]
    local = datetime.datetime.strptime(stamp, STAMP_FMT).replace(tzinfo=ZoneInfo(TZ))
    return local.timestamp()


@pytest.fixture
def save_root(tmp_path):
    """The save folder on another file system (/dev/shm) when the machine has one."""
    if os.path.isdir("/dev/shm") and os.stat("/dev/shm").st_dev != os.stat(tmp_path).st_dev:
        d = tempfile.mkdtemp(prefix="zelvo-merge-", dir="/dev/shm")
        yield d
        shutil.rmtree(d, ignore_errors=True)
    else:
        d = tmp_path / "save"
        d.mkdir()
        yield str(d)


class Live:
    def __init__(self, tmp_path, sim, env, save_root):
        self.folder = str(tmp_path)
        self.sim, self.c, self.env = sim, sim.control, dict(env)
        self.save_root = save_root
        self.save_dir = os.path.join(save_root, "record")
        self.merged_dir = os.path.join(save_root, "merged")
        self.rec = None
        self.c.add_user(7, "观众")
        self.c.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})

    def start(self, uids, **settings):
        for uid in uids:
            self.c.add_streamer(uid, NAMES[uid])
        cfg = {"uids": [{"uid": u, "danmu": True, "record": True, "bitrate": 0} for u in uids],
               "webPort": 0, "directory": self.save_root, "autoMerge": True}
        cfg.update(settings)
        with open(os.path.join(self.folder, "config.json"), "w") as f:
            json.dump(cfg, f, ensure_ascii=False)
        self.rec = Recorder(self.folder, self.env).start()
        return self.rec

    def start_both(self, ffmpeg):
        """A and B followed with autoMerge and both deletions on, live, recorded and captured."""
        r = self.start([A, B], ffmpegPath=ffmpeg, mergeDelVideo=True, mergeDelDanmu=True)
        self.go_live(A)
        self.go_live(B)
        self.wait_for(lambda: self.segments(A) and self.segments(B), "both recordings")
        self.wait_streaming(A, 1)
        self.wait_streaming(B, 1)
        self.wait_entered(2)
        return r

    def go_live(self, uid):
        self.c.go_live(uid, TITLE)

    def wait_streaming(self, uid, served, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            st = self.c.call("GET", "/streamers/%d/streams" % uid)
            if st["served"] >= served and st["open"] >= 1:
                return
            time.sleep(0.05)
        raise AssertionError("no stream connection %d for %d" % (served, uid))

    def wait_entered(self, count, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if sum(1 for c in self.c.call("GET", "/danmaku/connections")
                   if c["entered"] and c["open"]) >= count:
                return
            time.sleep(0.05)
        raise AssertionError("danmu capture never entered")

    def push(self, *comments):
        self.c.call("POST", "/danmaku/push", {"kind": "action", "items": [
            {"signalType": "CommonActionSignalComment", "payloads": list(comments)}]})

    def wait_jsonl(self, uid, count, timeout=15):
        """The capture's JSONL header and comment lines once it holds count comments."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.rec.lines:
                m = re.search("本次录制的 ass 文件保存在(.+)$", line)
                if m and NAMES[uid] in m.group(1):
                    with open(m.group(1)[:-4] + ".jsonl", encoding="utf-8") as f:
                        lines = [json.loads(l) for l in f if l.strip()]
                    if len(lines) >= 1 + count:
                        return lines
            time.sleep(0.05)
        raise AssertionError("jsonl of %d never had %d comments" % (uid, count))

    def end_lives(self, *uids):
        for uid in uids:
            self.c.end(uid)
        # The danmaku service tells every session that its live closed.
        self.c.call("POST", "/danmaku/push", {"kind": "status", "type": 1})

    def segments(self, uid):
        return [re.search(SAVED, l).group(1) for l in self.rec.lines
                if re.search(SAVED, l) and NAMES[uid] in l]

    def wait_for(self, cond, what, timeout=30):
        end = time.monotonic() + timeout
        while not cond():
            assert time.monotonic() < end, "no %s; log:\n%s" % (what, "\n".join(self.rec.lines))
            time.sleep(0.05)

    def merged(self):
        return sorted(os.listdir(self.merged_dir)) if os.path.isdir(self.merged_dir) else []

    def saved(self, uid):
        return sorted(n for n in os.listdir(self.save_dir) if NAMES[uid] in n)

    def working_files(self):
        found = []
        for d in (self.save_dir, self.merged_dir, os.path.join(self.folder, "record")):
            if os.path.isdir(d):
                found += [n for n in os.listdir(d) if n.startswith("zelvolive_chunk")]
        return found


@pytest.fixture
def live(tmp_path, sim, sim_env, save_root):
    l = Live(tmp_path, sim, sim_env, save_root)
    yield l
    if l.rec:
        l.rec.kill()


def short_probe_wrapper(folder, needle):
    """An -ffmpeg that passes everything to ffmpeg but reports a 1 s duration for the finished
    output whose name holds needle: a merge whose result is not proven."""
    path = os.path.join(folder, "ffmpeg-short")
    with open(path, "w") as f:
        f.write("""#!/bin/sh
if [ "$#" = 3 ] && [ "$1" = "-hide_banner" ] && [ "$2" = "-i" ]; then
  case "$3" in
    *%s*_弹幕合并.mp4) echo "  Duration: 00:00:01.00, start: 0.000000, bitrate: 1 kb/s" >&2; exit 1;;
  esac
fi
exec ffmpeg "$@"
""" % needle)
    os.chmod(path, 0o755)
    return path


def test_two_lives_end_together_and_merge_side_by_side(live):
    """A with a stream drop (two segments) and B with one, both ending at once; the save folder
    is on another file system. A's output is reported short, so its sources stay; B's go."""
    wrapper = short_probe_wrapper(live.folder, NAMES[A])
    r = live.start_both(wrapper)
    time.sleep(1.5)  # a second segment's name needs a later second

    assert live.c.call("POST", "/streamers/%d/streamdrop" % A)["dropped"] == 1
    r.wait_line(r"因意外结束录制%s的直播视频，尝试重启录制$" % re.escape(label(A)), 30)
    live.wait_for(lambda: len(live.segments(A)) == 2, "a second segment")
    live.wait_streaming(A, 2)
    time.sleep(3)  # the comment falls well inside the second segment
    pushed = int(time.time() * 1000)
    live.push(comment("第二段", pushed))
    jsonl = live.wait_jsonl(A, 1)
    time.sleep(12)  # the comment leaves the screen before the live ends
    live.end_lives(A, B)

    outs = {uid: os.path.join(live.merged_dir, "%s_弹幕合并.mp4" % os.path.basename(
        live.segments(uid)[0])[:-4]) for uid in (A, B)}
    # A: its output fails the proof, so it is no merge: a warning naming the output, no
    # success line, every source kept. B: done.
    warning = "[WARN] 成片 %s 的时长（1.0 秒）和录播总长（" % outs[A]
    live.wait_for(lambda: any(warning in l for l in r.lines) and r.count("自动合并完成：") == 1,
                  "A's kept-sources warning and B's merge", 180)
    assert any(l.endswith("秒）对不上，保留全部源文件") for l in r.lines if warning in l)
    assert r.count("自动合并完成：" + re.escape(outs[B])) == 1
    assert live.merged() == sorted(os.path.basename(o) for o in outs.values())
    assert r.count("开始自动合并") == 2
    # Each merge removes its working files last.
    live.wait_for(lambda: live.working_files() == [], "working files removed")

    seg_names = [os.path.basename(s) for s in live.segments(A)]
    assert all(n in live.saved(A) for n in seg_names), live.saved(A)
    base = seg_names[0][:-4]
    for ext in (".ass", ".nick.ass", ".jsonl"):
        assert base + ext in live.saved(A)
    segs = [os.path.join(live.save_dir, n) for n in seg_names]
    d1, d2 = probe(segs[0])[1], probe(segs[1])[1]
    streams, dm = probe(outs[A])
    assert abs(dm - (d1 + d2)) < 1.5, (dm, d1, d2)
    assert sorted(s["codec_type"] for s in streams) == ["audio", "video"]

    # The comment, remapped, shows in the second segment's part where that segment had reached
    # when it was sent (its launch is known to the second from its name), and is gone 10 s later.
    zero = jsonl[0]["startTime"] / 1e9
    t2 = pushed / 1000 - zero
    at = d1 + t2 - (name_time(segs[1]) - zero)  # at most 1 s late
    def seen_at(t):
        return diff(gray_frame(outs[A], t), gray_frame(segs[1], t - d1), rows=20)
    on = max(seen_at(at + x) for x in (1.5, 3, 5))
    gone = seen_at(at + 11.5)
    assert on > 3 * max(gone, 0.5), (at, on, gone)

    # B: proven, so its sources are gone.
    live.wait_for(lambda: r.count("已删除弹幕文件：") == 3, "danmu files deleted")
    assert live.saved(B) == []
    assert r.count("已删除源视频：") == 1
    assert r.count("已删除弹幕文件：") == 3
    assert probe(outs[B])[1] > 10


def slow_burn_wrapper(folder):
    """An ffmpeg whose burn runs read the video at its own pace, so a merge takes a while;
    each burn run leaves a marker first."""
    path = os.path.join(folder, "ffmpeg-slow")
    marker = os.path.join(folder, "burn-started")
    with open(path, "w") as f:
        f.write("""#!/bin/sh
for a in "$@"; do
  if [ "$a" = "-filter_complex_script" ]; then
    touch '%s'
    exec ffmpeg -re "$@"
  fi
done
exec ffmpeg "$@"
""" % marker)
    os.chmod(path, 0o755)
    return path, marker


def test_stopping_the_program_mid_merge_leaves_no_output_and_the_next_start_merges_once(live):
    """A ends normally and its merge is interrupted by Ctrl-C: nothing under the final name,
    every source kept, and the next start makes it once. B's recording is stopped by the user:
    no merge."""
    wrapper, marker = slow_burn_wrapper(live.folder)
    r = live.start_both(wrapper)
    live.push(comment("你好", int(time.time() * 1000)))
    live.wait_jsonl(A, 1)
    live.wait_jsonl(B, 1)
    r.type("stoprecord %d" % B)
    r.wait_line("%s的直播视频录制已经结束$" % re.escape(label(B)), 40)
    live.end_lives(A, B)
    r.wait_line("%s的直播弹幕录制已经结束$" % re.escape(label(B)), 60)
    r.wait_line("开始自动合并%s的录播和弹幕层$" % re.escape(label(A)), 60)
    live.wait_for(lambda: os.path.exists(marker), "the burn to start", 60)
    # The burn's output is on its way, under a name of its own.
    live.wait_for(lambda: live.merged() != [], "the burn's output to appear", 30)
    # B's files may still be on their way to the save folder (a copy across file systems).
    live.wait_for(lambda: all(len(live.saved(uid)) == 4 for uid in (A, B)),
                  "both lives' video and danmu files saved", 30)
    sources = {uid: live.saved(uid) for uid in (A, B)}
    r.signal()
    assert r.wait_exit(60) == 0
    out = "%s_弹幕合并.mp4" % os.path.basename(live.segments(A)[0])[:-4]
    assert live.merged() == [], live.merged()
    assert r.count(r"\[ERROR\] 自动合并失败：") == 1
    assert r.count("自动合并完成") == 0
    assert {uid: live.saved(uid) for uid in (A, B)} == sources
    assert len(sources[A]) == 4 and len(sources[B]) == 4, sources  # a video and three danmu files
    assert live.working_files() == []
    assert r.count("开始自动合并") == 1  # B was stopped by the user
    assert not any(out in l for l in r.lines if "删除" in l)
    assert r.count(r"\[WARN\] %s的自动合并被程序退出打断，下次启动时会重新合并$"
                   % re.escape(label(A))) == 1

    # The next start runs A's merge, once, as the live's end would have.
    again = live.rec = Recorder(live.folder, live.env).start()
    again.wait_line("继续上次没完成的%s的自动合并（liveID " % re.escape(label(A)), 30)
    again.wait_line("自动合并完成：", 120)
    live.wait_for(lambda: again.count("已删除弹幕文件：") == 3, "A's sources deleted")
    assert live.merged() == [out]
    assert again.count("开始自动合并") == 1
    assert live.saved(A) == [] and live.saved(B) == sources[B]
    live.wait_for(lambda: journal_entries(live.folder) == [], "the journal emptied")


def journal_entries(folder):
    with open(os.path.join(folder, "automerge_journal.json")) as f:
        return json.load(f)["merges"]


def test_a_kill_during_two_merges_is_made_good_by_the_next_start(live):
    wrapper, marker = slow_burn_wrapper(live.folder)
    r = live.start([A, B], ffmpegPath=wrapper)
    live.go_live(A)
    live.go_live(B)
    live.wait_for(lambda: live.segments(A) and live.segments(B), "both recordings")
    live.wait_entered(2)
    live.push(comment("你好", int(time.time() * 1000)))
    live.wait_jsonl(A, 1)
    live.wait_jsonl(B, 1)
    time.sleep(2)  # a few seconds of video in each
    live.end_lives(A, B)
    live.wait_for(lambda: r.count("开始自动合并") == 2, "both merges", 60)
    live.wait_for(lambda: os.path.exists(marker), "a burn to start", 60)
    assert len(journal_entries(live.folder)) == 2
    r.proc.kill()
    r.proc.wait()
    segments = {uid: live.segments(uid) for uid in (A, B)}

    again = live.rec = Recorder(live.folder, live.env).start()
    live.wait_for(lambda: again.count("自动合并完成：") == 2, "both merges done", 180)
    for uid in (A, B):
        assert again.count("继续上次没完成的%s的自动合并（liveID " % re.escape(label(uid))) == 1
    # Each once, each from its own live's segment.
    want = {uid: "%s_弹幕合并.mp4" % os.path.basename(segments[uid][0])[:-4] for uid in (A, B)}
    assert live.merged() == sorted(want.values())
    for uid in (A, B):
        [seg] = segments[uid]
        _, source = probe(os.path.join(live.save_dir, os.path.basename(seg)))
        _, merged = probe(os.path.join(live.merged_dir, want[uid]))
        assert abs(merged - source) < 1.5, (uid, merged, source)
    assert again.count("开始自动合并") == 2
    live.wait_for(lambda: journal_entries(live.folder) == [], "the journal emptied")


def test_a_due_merge_whose_segments_were_deleted_is_dropped_with_one_warning(live):
    save = os.path.join(live.save_root, "record")
    os.makedirs(save)
    jsonl = os.path.join(save, "2024-05-01 20-03-07 阿合 合并之夜.jsonl")
    with open(jsonl, "w") as f:
        f.write('{"playResX":1920,"playResY":1080,"fontSize":60,"startTime":1}\n')
    with open(os.path.join(live.folder, "automerge_journal.json"), "w") as f:
        json.dump({"merges": [{"liveID": "gone", "uid": A, "jsonl": jsonl, "danmuStartNs": 1,
                               "segments": [{"file": jsonl[:-6] + ".mp4", "startNs": 1}]}]}, f)
    r = live.start([A])
    line = r"\[WARN\] 上次没完成的%s的自动合并（liveID gone）找不到录播视频了，不再合并$"
    r.wait_line(line % re.escape(label(A)), 30)
    r.wait_line("现在可以输入命令控制本程序")
    assert r.count("开始自动合并") == 0
    assert journal_entries(live.folder) == []
    assert os.path.exists(jsonl)  # what is left stays


def held_run_wrapper(folder):
    """An ffmpeg whose recording runs, once the stream has ended and the file is written, stay
    on until the recorder goes: a live that ended while its recording had not finished yet."""
    path = os.path.join(folder, "ffmpeg-held")
    with open(path, "w") as f:
        f.write("""#!/bin/sh
for a in "$@"; do
  if [ "$a" = "-rw_timeout" ]; then
    ffmpeg "$@"
    exec sleep 600
  fi
done
exec ffmpeg "$@"
""")
    os.chmod(path, 0o755)
    return path


def test_a_live_that_ended_just_before_a_kill_is_merged_by_the_next_start(live):
    """A's live ends, its danmu part finishes, its video part has not (the recording is still
    winding up) when the recorder is killed: no merge had started. The next start moves the
    video as a leftover, finds the live over and merges it once, from its segment."""
    r = live.start([A], ffmpegPath=held_run_wrapper(live.folder))
    live.go_live(A)
    live.wait_for(lambda: live.segments(A), "the recording")
    live.wait_entered(1)
    live.push(comment("你好", int(time.time() * 1000)))
    live.wait_jsonl(A, 1)
    time.sleep(2)  # a few seconds of video
    [entry] = journal_entries(live.folder)
    [seg] = live.segments(A)
    assert entry["liveOn"] and [s["file"] for s in entry["segments"]] == [seg], entry
    live.end_lives(A)
    # The two lines come in either order.
    live.wait_for(lambda: r.count("%s已经下播$" % re.escape(label(A))) == 1 and
                  r.count("%s的直播弹幕录制已经结束$" % re.escape(label(A))) == 1,
                  "the live's end and its danmu part's", 60)
    live.wait_for(lambda: len(live.saved(A)) == 3, "the danmu files saved")
    assert r.count("开始自动合并") == 0
    r.proc.kill()
    r.proc.wait()

    again = live.rec = Recorder(live.folder, live.env).start()
    again.wait_line("发现上次运行留下的文件 %s，移动到保存文件夹" % re.escape(seg), 30)
    again.wait_line("继续上次没完成的%s的自动合并（liveID " % re.escape(label(A)), 60)
    again.wait_line("自动合并完成：", 120)
    out = "%s_弹幕合并.mp4" % os.path.basename(seg)[:-4]
    assert live.merged() == [out]
    _, source = probe(os.path.join(live.save_dir, os.path.basename(seg)))
    _, merged = probe(os.path.join(live.merged_dir, out))
    assert abs(merged - source) < 1.5, (merged, source)
    assert again.count("开始自动合并") == 1
    live.wait_for(lambda: journal_entries(live.folder) == [], "the journal emptied")


def test_a_live_recorded_again_after_a_kill_is_merged_once_at_its_end(live):
    """The recorder is killed during A's live and started again while the live goes on: the
    new run records the same live, and the live's end makes one merged video of the segments
    and comments of both runs."""
    r = live.start([A], mergeDelDanmu=True)
    live.go_live(A)
    live.wait_for(lambda: live.segments(A), "the recording")
    live.wait_entered(1)
    live.push(comment("第一次", int(time.time() * 1000)))
    live.wait_jsonl(A, 1)
    time.sleep(2)
    first = live.segments(A)
    [entry] = journal_entries(live.folder)
    assert entry["liveOn"], entry
    r.proc.kill()
    r.proc.wait()

    again = live.rec = Recorder(live.folder, live.env).start()
    again.wait_line("上次录制的%s的直播（liveID %s）还在进行，直播结束后连同上次录下的部分一起合并"
                    % (re.escape(label(A)), re.escape(entry["liveID"])), 60)
    live.wait_for(lambda: live.segments(A), "the second recording", 60)
    live.wait_entered(1)
    live.push(comment("第二次", int(time.time() * 1000)))
    live.wait_jsonl(A, 1)
    time.sleep(2)
    [entry2] = journal_entries(live.folder)
    assert entry2["liveID"] == entry["liveID"] and len(entry2["laterDanmu"]) == 1, entry2
    live.end_lives(A)
    again.wait_line("自动合并完成：", 150)
    segments = first + live.segments(A)
    out = "%s_弹幕合并.mp4" % os.path.basename(first[0])[:-4]
    assert live.merged() == [out]
    _, merged = probe(os.path.join(live.merged_dir, out))
    total = sum(probe(os.path.join(live.save_dir, os.path.basename(s)))[1] for s in segments)
    assert abs(merged - total) < 3, (merged, total, segments)
    # Both captures' danmu files were in it: both sets go.
    live.wait_for(lambda: again.count("已删除弹幕文件：") == 6, "both captures' danmu deleted")
    assert again.count("开始自动合并") == 1
    live.wait_for(lambda: journal_entries(live.folder) == [], "the journal emptied")
