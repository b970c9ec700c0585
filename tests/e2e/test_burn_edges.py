"""-danmuburn at its edges: chunk ends, other picture sizes, hostile folder names and texts,
two burns in one folder, interrupts. Real ffmpeg, small videos."""
import os
import queue
import signal
import subprocess
import threading
import time

import pytest

from recorder import BIN
from test_burn import (FFMPEG, FFPROBE, FONT, H, W, avatar_url, burn, log_lines, make_video, probe,
                       record, write_jsonl)

A, G = FONT * 4 // 5, FONT // 6  # avatar edge and gap before the text


def duration(path):
    return float(probe(path)["format"]["duration"])


def frame(path, t, size):
    out = subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-ss", str(t), "-i",
                          str(path), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         check=True, capture_output=True, timeout=60).stdout
    assert len(out) == size[0] * size[1]
    return out


def bright_columns(f, size, y0, y1, level=200):
    """Columns within rows [y0, y1) that hold white text pixels."""
    w = size[0]
    return sorted({x for y in range(y0, y1) for x in range(w) if f[y * w + x] > level})


def box_diff(a, b, size, box):
    x0, y0, x1, y1 = box
    w = size[0]
    n = max(1, (x1 - x0) * (y1 - y0))
    return sum(abs(a[y * w + x] - b[y * w + x]) for y in range(y0, y1) for x in range(x0, x1)) / n


def files_left(folder, inputs):
    return sorted(n for n in os.listdir(folder)
                  if n not in inputs and n not in ("avatar_cache", "sim"))


def text_left(t, start, width, scale=1.0, play_w=W):
    """Left edge of a comment's text at t: it enters A + G beyond the right border and runs to
    -width in 10 s."""
    x0 = play_w + A + G
    return scale * (x0 - (x0 + width) * (t - start) / 10)


def test_last_chunk_runs_to_the_video_end(sim_env, tmp_path):
    """80 comments at once, then 100 more whose 10 s would end the last chunk at 34 s."""
    video = make_video(tmp_path / "v.mp4", 60)
    records = [record(i * 0.01, 0, "n", "a%d" % i, lane=i % 5) for i in range(80)]
    records += [record(20 + i * 0.05, 0, "n", "b%d" % i, lane=i % 5) for i in range(100)]
    danmu = write_jsonl(tmp_path / "d.jsonl", records)
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4")
    assert code == 0, stdout + stderr
    lines = log_lines(stdout)
    assert any("正在渲染第 2/2 块（10.800 ~ +Inf，100 条弹幕）" in l for l in lines), lines
    assert abs(duration(tmp_path / "o.mp4") - duration(video)) < 0.3
    assert files_left(tmp_path, {"v.mp4", "d.jsonl", "o.mp4"}) == []


def test_comment_across_a_chunk_edge_is_drawn_on_both_sides_beside_its_avatar(sim, sim_env,
                                                                              tmp_path):
    sim.control.add_user(81, "m", "png")
    url = avatar_url(sim, 81, "png")
    video = make_video(tmp_path / "v.mp4", 14)
    # The first chunk ends at 10.8 (on a frame); the comment at 8 s runs until 18 s across that edge.
    records = [record(i * 0.01, 0, "n", "a", lane=i % 3) for i in range(80)]
    crossing = record(8, 81, "m", "crossing", url, lane=5)
    # The same comment from a user the site does not know: no avatar.
    plain = dict(crossing, uid=82, avatar="")
    late = record(12, 0, "n", "late", lane=3)
    outs = {}
    for name, one in (("with", crossing), ("without", plain)):
        danmu = write_jsonl(tmp_path / (name + ".jsonl"), records + [one, late])
        outs[name] = tmp_path / (name + ".mp4")
        code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, outs[name])
        assert code == 0, stdout + stderr
        assert any("分 2 块渲染后拼接" in l for l in log_lines(stdout)), stdout
    y0, y1 = 5 * FONT, 6 * FONT
    for t in (10.4, 11.2):  # frames at 10 fps: before and after the edge
        a, b = frame(outs["with"], t, (W, H)), frame(outs["without"], t, (W, H))
        want = text_left(t, 8, crossing["width"])
        cols = bright_columns(b, (W, H), y0, y1)
        assert cols and -2 <= cols[0] - want <= 4, (t, cols[:3], want)
        # The avatar is A + G in front of the text, nothing else differs before it.
        av = (int(want) - G - A + 3, y0 + (FONT - A) // 2 + 3,
              int(want) - G - 3, y0 + (FONT - A) // 2 + A - 3)
        assert box_diff(a, b, (W, H), av) > 20, (t, av)
        assert box_diff(a, b, (W, H), (0, y0, max(1, av[0] - 6), y1)) < 1, t


def test_video_keeps_its_size_with_avatars_scaled_beside_the_text(sim, sim_env, tmp_path):
    """A 1920x1080 recording with a layout of half that size is burned at 1920x1080."""
    size, play = (1920, 1080), (960, 540)
    video = make_video(tmp_path / "big.mp4", 2, size=size)
    sim.control.add_user(91, "甲", "png")
    meta = {"playResX": play[0], "playResY": play[1], "fontSize": FONT, "startTime": 0}
    outs = {}
    for uid in (92, 91):  # 92 is unknown to the site: the same line without an avatar
        url = avatar_url(sim, 91, "png") if uid == 91 else ""
        danmu = write_jsonl(tmp_path / "d.jsonl", [record(0, uid, "n", "hi", url)], meta=meta)
        outs[uid] = tmp_path / ("o%d.mp4" % uid)
        code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, outs[uid])
        assert code == 0, stdout + stderr
    v = [s for s in probe(outs[91])["streams"] if s["codec_type"] == "video"][0]
    assert (v["width"], v["height"]) == size
    t, width = 1.5, record(0, 91, "n", "hi")["width"]
    plain, with_avatar = frame(outs[92], t, size), frame(outs[91], t, size)
    want = text_left(t, 0, width, 2.0, play[0])
    cols = bright_columns(plain, size, 0, 2 * FONT)
    assert cols and -2 <= cols[0] - want <= 6, (cols[:3], want)  # the glyph's bearing
    a, g = 2 * A, 2 * G
    top = FONT - A  # (FONT - A) / 2 in play units, doubled
    box = (int(want) - g - a + 6, top + 6, int(want) - g - 6, top + a - 6)
    assert box_diff(plain, with_avatar, size, box) > 20, box
    assert box_diff(plain, with_avatar, size, (0, 0, box[0] - 8, size[1])) < 1


def test_folder_names_with_pattern_quote_comma_colon_and_line_feed(sim, sim_env, tmp_path):
    folder = tmp_path / "live %d 'q', a:b\nc"
    folder.mkdir()
    sim.control.add_user(95, "w", "png")
    url = avatar_url(sim, 95, "png")
    video = make_video(folder / "v.mp4", 12)
    records = [record(i * 0.01, 95, "w", "x%d" % i, url, lane=i % 5) for i in range(81)]
    records[-1]["t"] = 11  # a second chunk: the join runs too
    danmu = write_jsonl(folder / "d.jsonl", records)
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, folder / "o.mp4")
    assert code == 0, stdout + stderr
    assert any("1 个用户的头像可用；超过单次渲染上限" in l for l in log_lines(stdout)), stdout
    assert abs(duration(folder / "o.mp4") - 12) < 0.3
    assert files_left(folder, {"v.mp4", "d.jsonl", "o.mp4"}) == []


def test_comment_text_cannot_add_lines_or_wrap(sim_env, tmp_path):
    video = make_video(tmp_path / "v.mp4", 3, audio=False)
    long_text = "long " * 30  # far wider than the picture
    danmu = write_jsonl(tmp_path / "d.jsonl", [record(0, 0, "n", "a\\Nb\\Nc", lane=0),
                                               record(0, 0, "n", long_text, lane=3)])
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4")
    assert code == 0, stdout + stderr
    f = frame(tmp_path / "o.mp4", 2.5, (W, H))
    assert bright_columns(f, (W, H), 0, FONT), "the comment is drawn"
    assert bright_columns(f, (W, H), 3 * FONT, 4 * FONT), "the long comment is drawn"
    for lane in (1, 2, 4, 5):  # no extra line below either of them
        assert bright_columns(f, (W, H), lane * FONT + 4, (lane + 1) * FONT) == [], lane


def test_output_naming_the_ass_input_is_refused_and_the_file_kept(sim_env, tmp_path):
    video = make_video(tmp_path / "v.mp4", 1)
    ass = tmp_path / "live.nick.ass"
    from test_burn import NICK_ASS
    ass.write_text(NICK_ASS, encoding="utf-8")
    before = ass.read_bytes()
    code, stdout, _ = burn(tmp_path, sim_env, ass, video, ass)
    assert code == 1
    assert any("[ERROR] 输出文件不能是输入文件本身：" + str(ass) in l for l in log_lines(stdout)), stdout
    assert ass.read_bytes() == before


def test_two_thousand_comments_in_four_seconds(sim_env, tmp_path):
    video = make_video(tmp_path / "v.mp4", 4, audio=False)
    records = [record(i * 0.002, 0, "n", "c%d" % i, lane=i % 6) for i in range(2000)]
    danmu = write_jsonl(tmp_path / "d.jsonl", records)
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4")
    assert code == 0, (stdout + stderr)[-3000:]
    assert any("共 2000 条弹幕" in l for l in log_lines(stdout)), stdout
    assert abs(duration(tmp_path / "o.mp4") - 4) < 0.3


def write_wrapper(path, body):
    real = subprocess.run(["which", FFMPEG], capture_output=True, text=True).stdout.strip()
    path.write_text("#!/bin/sh\n" + body.replace("REAL", real))
    path.chmod(0o755)
    return str(path)


def test_two_burns_in_one_folder_while_an_avatar_url_changes(sim, sim_env, tmp_path):
    """A holds the old picture through its chunks while B caches the new one."""
    sim.control.add_user(97, "v", "png")
    video = make_video(tmp_path / "v.mp4", 12, audio=False)
    flag = tmp_path / "go"
    # A's second chunk starts only once B is done, so it opens the avatar after B's fetch.
    wrapper = write_wrapper(tmp_path / "ff.sh",
                            'case "$*" in *part_0001*) i=0; while [ ! -e "%s" ] && [ $i -lt 1200 ];'
                            ' do sleep 0.05; i=$((i+1)); done;; esac\nexec REAL "$@"\n' % flag)

    def records(url):
        rs = [record(i * 0.01, 97, "v", "x%d" % i, url, lane=i % 5) for i in range(80)]
        return rs + [record(11, 97, "v", "late", url)]

    old = write_jsonl(tmp_path / "a.jsonl", records(avatar_url(sim, 97, "png")))
    args = [BIN, "-config", str(tmp_path), "-ffmpeg", wrapper, "-danmuburn", old,
            "-video", video, "-out", str(tmp_path / "a.mp4")]
    a = subprocess.Popen(args, cwd=str(tmp_path), env=sim_env, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l.decode("utf-8", "replace"))
                                     for l in a.stdout], daemon=True).start()
    seen = []
    try:
        while not any("正在渲染第 2/2 块" in l for l in seen):
            seen.append(lines.get(timeout=120))
        sim.control.change_avatar(97)
        new = write_jsonl(tmp_path / "b.jsonl", records(avatar_url(sim, 97, "png", rev=1)))
        code, stdout, stderr = burn(tmp_path, sim_env, new, video, tmp_path / "b.mp4")
        assert code == 0, stdout + stderr
        assert any("1 个用户的头像可用" in l for l in log_lines(stdout)), stdout
        assert len(os.listdir(tmp_path / "avatar_cache")) == 2  # A still holds the old one
    finally:
        flag.write_text("")
        a.wait(timeout=120)
    while not lines.empty():
        seen.append(lines.get())
    assert a.returncode == 0, "".join(seen)[-3000:]
    assert any("1 个用户的头像可用" in l for l in seen), seen


def ffmpeg_in(folder):
    """Processes that run in folder (the burn's ffmpeg runs there)."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.readlink("/proc/%s/cwd" % pid) == str(folder):
                    found.append(pid)
            except OSError:
                pass
    return found


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "interrupt"),
                                      (signal.SIGTERM, "terminated")])
def test_interrupted_burn_leaves_no_file_and_no_ffmpeg(sim_env, tmp_path, sig, name):
    work = tmp_path / "w"
    work.mkdir()
    video = make_video(work / "v.mp4", 30, audio=False)
    # The render reads its input in real time, so it is surely running when the signal comes.
    wrapper = write_wrapper(tmp_path / "ff.sh",
                            'case "$*" in *filter_complex_script*) exec REAL -re "$@";; esac\n'
                            'exec REAL "$@"\n')
    danmu = write_jsonl(work / "d.jsonl", [record(1, 0, "n", "x")])
    out = work / "o.mp4"
    p = subprocess.Popen([BIN, "-config", str(tmp_path), "-ffmpeg", wrapper, "-danmuburn", danmu,
                          "-video", video, "-out", str(out)], cwd=str(tmp_path), env=sim_env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    seen = []
    for raw in p.stdout:
        seen.append(raw.decode("utf-8", "replace"))
        if "开始运行 ffmpeg 合成（编码器 " in seen[-1]:
            break
    # The line comes just before the run starts: wait for the process itself.
    deadline = time.monotonic() + 30
    while not ffmpeg_in(work) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert ffmpeg_in(work), "".join(seen)
    p.send_signal(sig)
    rest, _ = p.communicate(timeout=60)
    text = "".join(seen) + rest.decode("utf-8", "replace")
    assert p.returncode == 1, text[-3000:]
    lines = log_lines(text)
    assert any("收到 %s 信号，正在退出（再按一次可强制退出）" % name in l for l in lines), lines
    assert any("[ERROR] 弹幕合成已中断，没有生成输出文件" in l for l in lines), lines
    assert files_left(work, {"v.mp4", "d.jsonl"}) == []
    assert ffmpeg_in(work) == []


FPS, BEEP_RATE = 25, 8000


def flash_and_beep(path, seconds, picture_late=0.0):
    """A black picture with one white frame at the start of each second, and a 1 kHz beep of
    one frame's length at the same instants; the picture may start later than the sound."""
    video = ("color=c=black:s=160x90:r=%d:d=%d,drawbox=c=white:t=fill:enable='lt(mod(n,%d),1)'"
             % (FPS, seconds, FPS))
    sound = "aevalsrc='if(lt(mod(t,1),%f),sin(2*PI*1000*t),0)':s=48000:d=%d" % (1 / FPS, seconds)
    args = [FFMPEG, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", sound]
    if picture_late:
        args += ["-itsoffset", str(picture_late)]
    args += ["-f", "lavfi", "-i", video, "-map", "1:v", "-map", "0:a", "-c:v", "libx264",
             "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-copyts", str(path)]
    subprocess.run(args, check=True, timeout=120)
    return str(path)


def flashes_and_beeps(path):
    """Times of the flash frames and of the beep onsets, on the file's own clock."""
    pts = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", str(path)], check=True,
                         capture_output=True, text=True, timeout=60).stdout.split()
    pts = sorted(float(p) for p in pts if p.strip() not in ("", "N/A"))
    raw = subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-i", str(path), "-map",
                          "0:v:0", "-vsync", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray",
                          "-"], check=True, capture_output=True, timeout=120).stdout
    n = 160 * 90
    frames = len(raw) // n
    # Only the lower rows: the comments run along the top.
    lit = [i for i in range(frames) if sum(raw[i * n + 60 * 160:(i + 1) * n:7]) / (30 * 160 / 7) > 128]
    audio = [s for s in probe(path)["streams"] if s["codec_type"] == "audio"][0]
    audio_start = float(audio["start_time"])
    pcm = subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-i", str(path), "-map",
                          "0:a:0", "-ac", "1", "-ar", str(BEEP_RATE), "-f", "u8", "-"],
                         check=True, capture_output=True, timeout=120).stdout
    onsets, quiet = [], BEEP_RATE
    for i, b in enumerate(pcm):
        if abs(b - 128) > 40:
            if quiet > BEEP_RATE // 2:
                onsets.append(audio_start + i / BEEP_RATE)
            quiet = 0
        else:
            quiet += 1
    return frames, [pts[i] for i in lit], onsets


@pytest.mark.parametrize("container,late", [("mp4", 0.0), ("mkv", 0.3)])
def test_fifteen_chunks_keep_every_frame_and_the_sound_in_step(sim_env, tmp_path, container,
                                                                late):
    seconds = 160
    src = flash_and_beep(tmp_path / ("src." + container), seconds, late)
    # 80 comments every 10.5 s: a chunk each.
    records = [record(c * 10.5 + i * 0.001, 0, "n", "c%d" % i) for c in range(15)
               for i in range(80)]
    meta = {"playResX": 160, "playResY": 90, "fontSize": 20, "startTime": 0}
    danmu = write_jsonl(tmp_path / "d.jsonl", records, meta=meta)
    out = tmp_path / "o.mp4"
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, src, out)
    assert code == 0, (stdout + stderr)[-3000:]
    assert any("分 15 块渲染后拼接" in l for l in log_lines(stdout)), stdout[-3000:]
    frames, flashes, beeps = flashes_and_beeps(src)
    got_frames, got_flashes, got_beeps = flashes_and_beeps(out)
    assert len(flashes) == len(beeps) == seconds, (len(flashes), len(beeps))
    assert got_frames == frames
    assert len(got_flashes) == len(got_beeps) == seconds
    # Picture against sound, at the start and at the end, as in the source.
    for k in (0, -1):
        want = flashes[k] - beeps[k]
        assert abs((got_flashes[k] - got_beeps[k]) - want) <= 1 / FPS, (k, got_flashes[k],
                                                                        got_beeps[k], want)
    assert files_left(tmp_path, {"src." + container, "d.jsonl", "o.mp4"}) == []


def lane_text(path, t, size, lane, font):
    """The white columns and rows of the lane band at t."""
    f = frame(path, t, size)
    w = size[0]
    y0, y1, f_px = int(lane * font), int((lane + 1) * font), int(font)
    cols = bright_columns(f, size, max(0, y0 - f_px), min(size[1], y1 + f_px))
    rows = sorted({y for y in range(size[1]) for x in range(0, w, 2) if f[y * w + x] > 200})
    return cols, rows


@pytest.mark.parametrize("size", [(720, 1280), (1920, 800)])
def test_video_of_another_shape_keeps_the_layout_at_one_scale(sim_env, tmp_path, size):
    """Play resolution 1920x1080: the comment is drawn as on a video of the layout's shape at
    the same scale, crosses the whole width and is seen until its end."""
    play, font, lane = (1920, 1080), 60, 3
    s = min(size[0] / play[0], size[1] / play[1])
    same_shape = (round(play[0] * s / 2) * 2, round(play[1] * s / 2) * 2)  # even for yuv420p
    text = "观众(0):hello danmu 弹幕"
    width = sum(font if ord(ch) >= 0x2E80 else font // 2 for ch in text)
    meta = {"playResX": play[0], "playResY": play[1], "fontSize": font, "startTime": 0}
    danmu = write_jsonl(tmp_path / "d.jsonl", [{"t": 0, "uid": 0, "name": "观众", "avatar": "",
                                                "content": "hello danmu 弹幕", "lane": lane,
                                                "width": width}], meta=meta)
    outs = {}
    for name, sz in (("ref", same_shape), ("got", size)):
        video = make_video(tmp_path / (name + "_src.mp4"), 10, audio=False, size=sz)
        outs[name] = tmp_path / (name + ".mp4")
        code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, outs[name])
        assert code == 0, stdout + stderr
    # The text's width in pixels, fully on screen half way.
    cols, rows = lane_text(outs["ref"], 5, same_shape, lane, font * s)
    assert cols, "no text on the reference"
    text_px = cols[-1] - cols[0]
    cols, rows = lane_text(outs["got"], 5, size, lane, font * s)
    assert cols and abs((cols[-1] - cols[0]) - text_px) <= 3, (cols[:1], cols[-1:], text_px)
    # Every row drawn lies in the comment's own lane.
    assert rows and lane * font * s - 2 <= rows[0] and rows[-1] <= (lane + 1) * font * s + 2, rows
    # Near its end the head has left at the left border and the tail is still to be seen where
    # a run across the whole width in 10 s puts it.
    head = cols[0]
    speed = s * (size[0] / s + A_PLAY + G_PLAY + width) / 10
    t = 8.5
    cols, _ = lane_text(outs["got"], t, size, lane, font * s)
    assert cols and cols[0] == 0, cols[:3]
    want = head - speed * (t - 5) + text_px
    assert want > 10 and abs(cols[-1] - want) <= 4, (cols[-1], want)
    assert files_left(tmp_path, {"d.jsonl", "ref_src.mp4", "got_src.mp4", "ref.mp4",
                                 "got.mp4"}) == []


A_PLAY, G_PLAY = 60 * 4 // 5, 60 // 6
