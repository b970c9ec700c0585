"""-danmuburn through the command line: real ffmpeg, avatars from the simulated site."""
import json
import os
import re
import subprocess

import pytest

from recorder import BIN

FFMPEG = "ffmpeg"
FFPROBE = "ffprobe"
W, H, FONT = 320, 180, 30


def make_video(path, seconds, audio=True, size=(W, H)):
    args = [FFMPEG, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            "color=c=gray:s=%dx%d:d=%s:r=10" % (size[0], size[1], seconds)]
    if audio:
        args += ["-f", "lavfi", "-i", "sine=f=440:d=%s" % seconds, "-c:a", "aac"]
    args += ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-shortest",
             str(path)]
    subprocess.run(args, check=True, timeout=120)
    return str(path)


@pytest.fixture(scope="module")
def video(tmp_path_factory):
    return make_video(tmp_path_factory.mktemp("v") / "src.mp4", 4)


def probe(path):
    out = subprocess.run([FFPROBE, "-v", "error", "-show_format", "-show_streams", "-of", "json",
                          str(path)], check=True, capture_output=True, timeout=60).stdout
    return json.loads(out)


def gray_frame(path, t, size=(W, H)):
    """One frame at t seconds as 8-bit gray bytes."""
    out = subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-ss", str(t), "-i",
                          str(path), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray",
                          "-s", "%dx%d" % size, "-"], check=True, capture_output=True,
                         timeout=60).stdout
    assert len(out) == size[0] * size[1]
    return out


def diff(a, b, box=None):
    """Mean absolute difference, over the whole frame or over box (x0, y0, x1, y1)."""
    x0, y0, x1, y1 = box or (0, 0, W, H)
    total = sum(abs(a[y * W + x] - b[y * W + x]) for y in range(y0, y1) for x in range(x0, x1))
    return total / ((x1 - x0) * (y1 - y0))


def record(t, uid, name, content, avatar="", lane=0):
    width = sum(FONT if ord(ch) >= 0x2E80 else FONT // 2 for ch in "%s(%d):%s" % (name, uid, content))
    return {"t": t, "uid": uid, "name": name, "avatar": avatar, "content": content,
            "lane": lane, "width": width}


def write_jsonl(path, records, meta=None):
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(meta or {"playResX": W, "playResY": H, "fontSize": FONT,
                                    "startTime": 0}) + "\n")
        for r in records:
            f.write(json.dumps(r, ensure_ascii=False) + "\n")
    return str(path)


def avatar_url(sim, uid, kind="jpg", rev=0):
    return "https://127.0.0.1:%d/avatar/%d_%d.%s" % (sim.ports["main"], uid, rev, kind)


def burn(folder, env, danmu, video=None, out=None, extra=()):
    args = [BIN, "-config", str(folder), "-danmuburn", str(danmu)]
    if video:
        args += ["-video", str(video)]
    if out:
        args += ["-out", str(out)]
    args += list(extra)
    p = subprocess.run(args, cwd=str(folder), env=dict(env, TZ="Asia/Shanghai"),
                       capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def log_lines(stdout):
    """The program's own log lines (ffmpeg's output is mixed in)."""
    return [l for l in stdout.splitlines() if re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", l)]


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("zelvolive_chunk_"))


def avatar_requests(sim):
    return [r for r in sim.control.requests() if r["path"].startswith("/avatar/")]


def test_burn_into_video_keeps_duration_and_audio_and_draws_comments(sim, sim_env, tmp_path,
                                                                      video):
    for uid, kind in ((11, "jpeg"), (12, "png"), (13, "webp")):
        sim.control.add_user(uid, "u%d" % uid, kind)
    records = [record(1.0, 11, "甲", "你好世界", avatar_url(sim, 11, "jpg"), lane=0),
               record(1.2, 12, "乙", "second", avatar_url(sim, 12, "png"), lane=1),
               record(1.4, 13, "丙", "third", avatar_url(sim, 13, "webp"), lane=2)]
    danmu = write_jsonl(tmp_path / "live.jsonl", records)
    out = tmp_path / "out.mp4"
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, out)
    assert code == 0, stdout + stderr
    lines = log_lines(stdout)
    assert any("共 3 条弹幕，3 个用户的头像可用，开始合成" in l for l in lines), lines
    assert any("开始运行 ffmpeg 合成（编码器 " in l for l in lines), lines

    src, got = probe(video), probe(out)
    assert abs(float(got["format"]["duration"]) - float(src["format"]["duration"])) < 0.3
    kinds = sorted(s["codec_type"] for s in got["streams"])
    assert kinds == ["audio", "video"]

    before = diff(gray_frame(video, 0.5), gray_frame(out, 0.5))
    during = diff(gray_frame(video, 3.0), gray_frame(out, 3.0))
    assert before < 2, before
    assert during > 3, during
    cache = sorted(os.listdir(tmp_path / "avatar_cache"))
    assert len(cache) == 3 and all(n.endswith(".png") for n in cache), cache
    assert leftovers(tmp_path) == []


def test_more_than_80_comments_burn_in_chunks_and_join(sim, sim_env, tmp_path):
    long_video = make_video(tmp_path / "long.mp4", 14)
    sim.control.add_user(21, "many", "png")
    url = avatar_url(sim, 21, "png")
    records = [record(i * 0.01, 21, "n", "c%d" % i, url, lane=i % 5) for i in range(80)]
    records += [record(12 + i * 0.05, 21, "n", "late%d" % i, url) for i in range(5)]
    danmu = write_jsonl(tmp_path / "many.jsonl", records)
    out = tmp_path / "joined.mp4"
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, long_video, out)
    assert code == 0, stdout + stderr
    lines = log_lines(stdout)
    assert any("共 85 条弹幕，1 个用户的头像可用；超过单次渲染上限（80 条），分 2 块渲染后拼接" in l
               for l in lines), lines
    assert any("正在渲染第 1/2 块（0.000 ~ 10.800，80 条弹幕）" in l for l in lines), lines
    assert any("正在渲染第 2/2 块（10.800 ~ +Inf，5 条弹幕）" in l for l in lines), lines
    assert any("正在把 2 个分块拼接成完整成片" in l for l in lines), lines
    got = probe(out)
    assert abs(float(got["format"]["duration"]) - 14) < 0.5, got["format"]["duration"]
    assert sorted(s["codec_type"] for s in got["streams"]) == ["audio", "video"]
    # Comments of both chunks are on the picture.
    assert diff(gray_frame(long_video, 5), gray_frame(out, 5)) > 3
    # The late ones have just come in at the right.
    assert diff(gray_frame(long_video, 13), gray_frame(out, 13), (W // 2, 0, W, H)) > 1.5
    assert diff(gray_frame(long_video, 11.5), gray_frame(out, 11.5)) < 2
    assert leftovers(tmp_path) == []


def test_without_video_an_alpha_mov_next_to_the_danmu(sim, sim_env, tmp_path):
    sim.control.add_user(31, "o", "jpeg")
    danmu = write_jsonl(tmp_path / "a.jsonl",
                        [record(0.5, 31, "o", "x", avatar_url(sim, 31, "jpg"))])
    code, stdout, stderr = burn(tmp_path, sim_env, danmu)
    assert code == 0, stdout + stderr
    out = tmp_path / "a_avatar.mov"
    assert any("开始运行 ffmpeg 合成透明头像层，输出到 " + str(out) in l
               for l in log_lines(stdout)), stdout
    v = [s for s in probe(out)["streams"] if s["codec_type"] == "video"][0]
    assert v["codec_name"] == "prores"
    assert v["pix_fmt"].startswith("yuva"), v["pix_fmt"]
    assert (v["width"], v["height"]) == (W, H)
    assert abs(float(v["duration"]) - 11.0) < 0.2, v["duration"]
    assert leftovers(tmp_path) == []


NICK_ASS = """[Script Info]
; LiveID: 1
; StreamName: s
Title: t
ScriptType: v4.00+
Collisions: Normal
PlayResX: %d
PlayResY: %d

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Danmu,Microsoft YaHei,%d,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,20,20,2,0

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:01.00,0:00:11.00,Danmu,Ann(41),20,20,2,,{\\an7\\move(354,0,-240,0)}Ann(41):hello
Dialogue: 0,0:00:01.50,0:00:11.50,Danmu,Bob(42),20,20,2,,{\\an7\\move(354,30,-240,30)}Bob(42):world
""" % (W, H, FONT)


def test_ass_input_is_converted_and_avatars_are_looked_up_once(sim, sim_env, tmp_path, video):
    sim.control.add_user(41, "Ann", "png")
    sim.control.add_user(42, "Bob", "jpeg")
    ass = tmp_path / "live.nick.ass"
    ass.write_text(NICK_ASS, encoding="utf-8")
    code, stdout, stderr = burn(tmp_path, sim_env, ass, video, tmp_path / "o1.mp4")
    assert code == 0, stdout + stderr
    lines = log_lines(stdout)
    assert any("已把 live.nick.ass 还原成 live.jsonl" in l for l in lines), lines
    assert any("正在获取头像：已处理 2/2 个用户" in l for l in lines), lines
    assert any("有 2 个用户没有自带头像链接（多半是从 .ass 还原的弹幕），已按 uid 向 Zelvo 反查" in l
               for l in lines), lines
    assert (tmp_path / "live.jsonl").exists()
    info = [r for r in sim.control.requests() if r["path"] == "/rest/pc-direct/user/userInfo"]
    assert sorted(r["query"] for r in info) == ["userId=41", "userId=42"]
    assert len(avatar_requests(sim)) == 2
    assert all(dict((k.lower(), v) for k, v in r["headers"])["user-agent"] == "Mozilla/5.0"
               for r in info + avatar_requests(sim))

    # The second burn of the same folder takes the avatars from the cache. The JSONL carries
    # no URLs, so the uids are looked up again (a new process), but no picture is fetched.
    sim.control.clear_requests()
    code, stdout, stderr = burn(tmp_path, sim_env, tmp_path / "live.jsonl", video,
                                tmp_path / "o2.mp4")
    assert code == 0, stdout + stderr
    assert avatar_requests(sim) == []
    assert any("2 个用户的头像可用" in l for l in log_lines(stdout)), stdout


def test_avatar_fetched_once_and_a_new_url_replaces_the_old_file(sim, sim_env, tmp_path, video):
    sim.control.add_user(51, "c", "png")
    url = avatar_url(sim, 51, "png")
    danmu = write_jsonl(tmp_path / "d.jsonl", [record(1, 51, "c", "x", url),
                                               record(2, 51, "c", "again", "", lane=1),
                                               record(3, 51, "c", "and again", url, lane=2)])
    assert burn(tmp_path, sim_env, danmu, video, tmp_path / "o1.mp4")[0] == 0
    assert len(avatar_requests(sim)) == 1
    first = os.listdir(tmp_path / "avatar_cache")
    sim.control.clear_requests()
    assert burn(tmp_path, sim_env, danmu, video, tmp_path / "o2.mp4")[0] == 0
    assert sim.control.requests() == []

    sim.control.change_avatar(51, "jpeg")
    danmu = write_jsonl(tmp_path / "d.jsonl",
                        [record(1, 51, "c", "x", avatar_url(sim, 51, "jpg", rev=1))])
    assert burn(tmp_path, sim_env, danmu, video, tmp_path / "o3.mp4")[0] == 0
    now = os.listdir(tmp_path / "avatar_cache")
    assert len(now) == 1 and now != first, (first, now)


@pytest.mark.parametrize("kind,why", [("missing", "HTTP 404"),
                                      ("broken", "解析失败（可能是 webp 格式）：")])
def test_unusable_avatar_three_attempts_then_text_only(sim, sim_env, tmp_path, video, kind, why):
    sim.control.add_user(61, "n", kind)
    sim.control.add_user(62, "ok", "png")
    danmu = write_jsonl(tmp_path / "d.jsonl",
                        [record(1, 61, "n", "x", avatar_url(sim, 61, "jpg")),
                         record(1.5, 62, "ok", "y", avatar_url(sim, 62, "png"), lane=1)])
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4")
    assert code == 0, stdout + stderr
    assert len([r for r in avatar_requests(sim) if r["path"].startswith("/avatar/61_")]) == 3
    warn = [l for l in log_lines(stdout) if "[WARN] uid 61 的头像不可用，该用户的弹幕只烧录文字不带头像：" in l]
    assert len(warn) == 1 and "运行三次都出现错误" in warn[0] and why in warn[0], stdout
    assert any("共 2 条弹幕，1 个用户的头像可用，开始合成" in l for l in log_lines(stdout))
    assert (tmp_path / "o.mp4").exists()


def test_missing_malformed_and_empty_danmu(sim_env, tmp_path, video):
    code, stdout, _ = burn(tmp_path, sim_env, tmp_path / "nope.jsonl", video, tmp_path / "o.mp4")
    assert code == 1
    assert [l for l in log_lines(stdout) if "[ERROR]" in l and "nope.jsonl" in l], stdout

    bad = tmp_path / "bad.jsonl"
    bad.write_text("this is not json\n")
    code, stdout, _ = burn(tmp_path, sim_env, bad, video, tmp_path / "o.mp4")
    assert code == 1
    assert any("[ERROR] jsonl 的首行不是元数据，文件可能已损坏" in l for l in log_lines(stdout)), stdout

    nofont = write_jsonl(tmp_path / "nofont.jsonl", [record(1, 1, "a", "b")],
                         meta={"playResX": W, "playResY": H})
    code, stdout, _ = burn(tmp_path, sim_env, nofont, video, tmp_path / "o.mp4")
    assert code == 1
    assert any("[ERROR] jsonl 文件格式不对，首行必须包含 playResX、playResY、fontSize" in l
               for l in log_lines(stdout)), stdout

    empty = write_jsonl(tmp_path / "empty.jsonl", [])
    code, stdout, _ = burn(tmp_path, sim_env, empty, video, tmp_path / "o.mp4")
    assert code == 0
    assert any(l.endswith("[WARN] jsonl 里没有弹幕") for l in log_lines(stdout)), stdout
    assert not (tmp_path / "o.mp4").exists()


def test_comments_past_the_video_end_are_dropped(sim_env, tmp_path, video):
    danmu = write_jsonl(tmp_path / "d.jsonl",
                        [record(1, 0, "a", "kept"), record(3.5, 0, "b", "kept"),
                         record(9, 0, "c", "too late")])
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4")
    assert code == 0, stdout + stderr
    lines = log_lines(stdout)
    assert any("[WARN] 有 1 条弹幕超出了录播视频的时长（4.0 秒），已跳过" in l for l in lines), lines
    assert any("[WARN] 没有任何头像可用，弹幕将只烧录文字，请检查网络后重试合并" in l for l in lines)
    assert any("共 2 条弹幕，0 个用户的头像可用，开始合成" in l for l in lines), lines


def test_output_onto_its_own_input_is_refused(sim_env, tmp_path):
    own = make_video(tmp_path / "v.mp4", 1)
    danmu = write_jsonl(tmp_path / "d.jsonl", [record(0.2, 0, "a", "b")])
    size = os.path.getsize(own)
    code, stdout, _ = burn(tmp_path, sim_env, danmu, own, own)
    assert code == 1
    assert any("[ERROR] 输出文件不能是输入文件本身" in l for l in log_lines(stdout)), stdout
    assert os.path.getsize(own) == size


def test_chinese_comments_burn_as_glyphs(sim_env, tmp_path):
    """The style's font resolves to a CJK font, and different characters draw differently
    (empty boxes would all look the same)."""
    fc = subprocess.run(["fc-match", "-f", "%{family}|%{lang}", "Microsoft YaHei"],
                        capture_output=True, text=True, check=True).stdout
    assert "zh-cn" in fc.split("|"), fc

    black = tmp_path / "black.mp4"
    subprocess.run([FFMPEG, "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "color=c=black:s=%dx%d:d=6:r=10" % (W, H), "-c:v", "libx264", "-preset",
                    "ultrafast", "-pix_fmt", "yuv420p", str(black)], check=True, timeout=60)
    frames = {}
    for text in ("中文", "国语"):
        danmu = write_jsonl(tmp_path / "c.jsonl", [record(0, 0, "", text)])
        out = tmp_path / ("o_%s.mp4" % text)
        code, stdout, stderr = burn(tmp_path, sim_env, danmu, black, out)
        assert code == 0, stdout + stderr
        # libass names the font it picked for the style first.
        picked = re.search(r"fontselect: \(Microsoft YaHei, 400, 0\) -> (\S+)", stdout + stderr)
        assert picked and "wqy" in picked.group(1).lower(), (stdout + stderr)[-3000:]
        frames[text] = gray_frame(out, 5.0)  # the whole line is on screen
    lit = [sum(1 for v in f if v > 128) for f in frames.values()]
    assert all(n > 50 for n in lit), lit
    a, b = frames["中文"], frames["国语"]
    differing = sum(1 for x, y in zip(a, b) if abs(x - y) > 64)
    assert differing > 200, (lit, differing)


def test_bitrate_of_settings_and_flag_add_up_and_ffmpeg_flag_is_used(sim_env, tmp_path, video):
    log = tmp_path / "ffmpeg-args.txt"
    wrapper = tmp_path / "ffmpeg-wrapper.sh"
    wrapper.write_text("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\nexec %s \"$@\"\n"
                       % (log, subprocess.run(["which", FFMPEG], capture_output=True,
                                              text=True).stdout.strip()))
    wrapper.chmod(0o755)
    (tmp_path / "config.json").write_text(json.dumps({"mergeBitrate": 1000}))
    danmu = write_jsonl(tmp_path / "d.jsonl", [record(1, 0, "a", "b")])
    code, stdout, stderr = burn(tmp_path, sim_env, danmu, video, tmp_path / "o.mp4",
                                ["-vbitrate", "3000", "-ffmpeg", str(wrapper)])
    assert code == 0, stdout + stderr
    text = log.read_text()  # the graph spans lines; the render is the one run with it
    assert text.count("-filter_complex_script ") == 1, text
    assert re.search(r"-c:v (h264_qsv -b:v 4000k|libx264 -b:v 4000k -preset medium) ", text), text
    assert json.loads((tmp_path / "config.json").read_text()) == {"mergeBitrate": 1000}
