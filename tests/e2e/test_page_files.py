"""The page's file card and manual merge in headless chromium, against the real program."""
import json
import os
import re
import stat
import subprocess
import time

from selenium.webdriver.support.ui import Select

from pagebrowser import browsers, page_app  # noqa: F401 (fixtures)

BASE = "2024-05-01 20-03-07 小鱼 夜聊"
VIDEO, DANMU = BASE + ".mp4", BASE + ".jsonl"
OUT = BASE + "_弹幕合并.mp4"


def make_video(path, seconds=2):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=160x90:rate=10", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=22050", "-t", str(seconds),
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-movflags", "+faststart", str(path)], check=True, timeout=60)


def make_danmu(path):
    lines = [{"playResX": 320, "playResY": 180, "fontSize": 16, "startTime": 0}]
    for i, t in enumerate((0.5, 1.0, 1.5)):
        lines.append({"t": t, "uid": 0, "name": "观众%d" % i, "avatar": "", "content": "第%d条" % i,
                      "lane": i, "width": 80})
    with open(path, "w", encoding="utf-8") as f:
        for l in lines:
            f.write(json.dumps(l, ensure_ascii=False) + "\n")


def gated_ffmpeg(folder, gate):
    """An ffmpeg whose runs that write into the merged folder (the burn, not the probes) wait
    until `gate` exists (at most a minute), so the page's busy state can be looked at while it
    lasts (`gate`.held shows one waits); with `gate`.fail present they fail."""
    path = os.path.join(str(folder), "ffmpeg-gated")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "for last in \"$@\"; do :; done\n"
                "if [ $# -gt 3 ]; then\n"
                "  case \"$last\" in */merged/*.mp4)\n"
                "    [ -e '%s.fail' ] && exit 1\n"
                "    : > '%s.held'\n"
                "    n=0; while [ ! -e '%s' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done;;\n"
                "  esac\n"
                "fi\n"
                "exec ffmpeg \"$@\"\n" % (gate, gate, gate))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def wait_for(cond, what, timeout=60, log=None):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "no %s%s" % (what, "; log:\n" + "\n".join(log) if log else "")
        time.sleep(0.05)


def preview_lines(b):
    return b.js("return Array.from(document.querySelectorAll('#mergePreview div'))"
                ".map(e => e.textContent)")


def buttons(row):
    return {e.text: e for e in row.find_elements("css selector", "button, a")}


def test_files_play_download_delete_and_a_manual_merge(page_app, browsers, tmp_path):
    folder = tmp_path / "app"
    save = folder / "record"
    save.mkdir(parents=True)
    make_video(save / VIDEO)
    make_danmu(save / DANMU)
    gate = tmp_path / "gate"
    app = page_app(ffmpegPath=gated_ffmpeg(tmp_path, gate))
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    a = browsers(app, downloads=downloads)
    a.login()

    a.wait(lambda d: a.file_row(VIDEO) and a.file_row(DANMU), what="files not listed")
    total = os.path.getsize(save / VIDEO) + os.path.getsize(save / DANMU)
    assert a.text("#fileSum").startswith("共 2 个文件，占用 ")
    assert re.fullmatch(r"磁盘剩余 \d+(\.\d+)? (GB|MB|KB|B) / 共 \d+(\.\d+)? (GB|MB|KB|B)",
                        a.text("#disk")), a.text("#disk")
    assert a.text("#recDir") == "录播：" + str(save)
    assert a.text("#mrgDir") == "成片：" + str(folder / "merged")
    assert total > 1024
    assert "播放" in buttons(a.file_row(VIDEO)) and "播放" not in buttons(a.file_row(DANMU))

    # Play opens the video in a tab of its own, inline.
    main = a.driver.current_window_handle
    buttons(a.file_row(VIDEO))["播放"].click()
    a.wait(lambda d: len(d.window_handles) == 2, what="play opened no tab")
    a.driver.switch_to.window([h for h in a.driver.window_handles if h != main][0])
    assert "inline=1" in a.driver.current_url
    dur = a.wait(lambda d: a.js("var v=document.querySelector('video');"
                                "return v && v.readyState >= 1 ? v.duration : null"),
                 what="the video did not load inline")
    assert 1.5 < dur < 2.5, dur
    a.collect()
    a.driver.close()
    a.driver.switch_to.window(main)

    # Download saves the same bytes.
    buttons(a.file_row(VIDEO))["下载"].click()
    got = downloads / VIDEO
    a.wait(lambda d: got.exists() and got.stat().st_size == (save / VIDEO).stat().st_size,
           timeout=30, what="download did not arrive")
    assert got.read_bytes() == (save / VIDEO).read_bytes()

    # The picker writes the chosen names, and the choice survives a reload of a changed list.
    Select(a.el("#mergePick")).select_by_value(VIDEO)
    assert a.js("return document.getElementById('mergeVideos').value") == VIDEO
    make_video(save / "2024-05-01 19-00-00 早场.mp4", seconds=1)
    a.click("#filesBtn")
    a.wait(lambda d: len(a.els("#mergePick option")) == 2, what="picker not reloaded")
    assert [o.get_attribute("value") for o in a.els("#mergePick option")] == [
        "2024-05-01 19-00-00 早场.mp4", VIDEO]
    assert [o.get_attribute("value") for o in Select(a.el("#mergePick")).all_selected_options] \
        == [VIDEO]
    assert a.js("return Array.from(document.querySelectorAll('#danmuList option'))"
                ".map(o => o.value)") == [DANMU]

    # Refusals made by the page itself and by the server.
    a.el("#mergeCheck").click()
    a.wait_text("#msg", "请先填写视频和弹幕文件")
    a.type("#mergeDanmu", DANMU)
    a.type("#mergeOffset", "abc")
    a.el("#mergeCheck").click()
    a.wait_text("#msg", "偏移必须是数字")
    a.el("#mergeOffset").clear()
    a.type("#mergeOut", "../x")
    a.el("#mergeCheck").click()
    a.wait_text("#msg", "输出文件名不合法，只能填文件名本身")
    a.el("#mergeOut").clear()

    a.el("#mergeCheck").click()
    a.wait(lambda d: len(preview_lines(a)) >= 5, what="no preview")
    lines = preview_lines(a)
    size = os.path.getsize(save / VIDEO)
    assert size < 1048576
    assert re.fullmatch(r"视频 %s %d KB 时长 2\.\d 秒" % (re.escape(VIDEO), int(size / 1024 + 0.5)),
                        lines[0]), lines[0]
    assert re.fullmatch(r"视频总时长 2\.\d 秒", lines[1]), lines[1]
    assert lines[2] == "弹幕 %s 3 条 时间 0.5 ~ 1.5 秒" % DANMU
    assert lines[3] == "偏移 0.000 秒（视频和弹幕文件名一致，按同一场录制处理）"
    assert lines[4] == "输出 " + OUT
    assert lines[5:] == ["注意：这个弹幕文件里没有头像链接，合成时会按 uid 向 Zelvo 反查头像；"
                         "个别查不到的只烧文字"]

    a.el("#mergeStart").click()
    a.accept_confirm("开始合并？合成期间可以在下方运行日志里看进度。")
    a.wait_text("#msg", "已开始合并：" + OUT)
    assert a.text("#mergeStart") == "合并中…"
    assert not a.el("#mergeStart").is_enabled() and not a.el("#mergeCheck").is_enabled()
    assert a.text("#mergeNote") == "正在合并，进度见下方运行日志"
    # While the burn is held, the status keeps saying busy and the card shows its progress.
    wait_for(lambda: os.path.exists(str(gate) + ".held"), "the burn held")
    a.wait(lambda d: a.visible("#mergeProg"), what="no progress bar while merging")
    assert a.text("#mergeEta").startswith(OUT + "：")
    assert a.text("#mergeStart") == "合并中…"
    gate.touch()
    a.wait_text("#msg", "手动合并结束，结果见运行日志", timeout=90)
    assert a.text("#mergeStart") == "开始合并" and a.el("#mergeStart").is_enabled()
    assert not a.visible("#mergeProg")
    out = a.wait(lambda d: a.file_row(OUT), what="merged file not listed")
    assert [e.text for e in out.find_elements("css selector", ".badge")] == ["成片"]
    assert (folder / "merged" / OUT).exists()

    # A merge that fails ends with its error.
    open(str(gate) + ".fail", "w").close()
    a.el("#mergeStart").click()
    a.accept_confirm("开始合并？合成期间可以在下方运行日志里看进度。")
    a.wait_text("#msg", lambda t: t.startswith("合并失败："), timeout=90)
    err = json.loads(app.api("GET", "/api/status")[1])["mergeErr"]
    assert err and a.text("#msg") == "合并失败：" + err
    r, g, _ = (int(x) for x in re.findall(r"\d+", a.js(
        "return getComputedStyle(document.getElementById('msg')).color"))[:3])
    assert r > g
    assert a.text("#mergeStart") == "开始合并"

    # Delete asks first, then the file is gone from the list and the disk.
    buttons(a.file_row(OUT))["删除"].click()
    a.accept_confirm("确定删除 \u2068%s\u2069 ？删除后无法恢复。" % OUT)
    a.wait_text("#msg", "已删除")
    a.wait(lambda d: not a.file_row(OUT), what="deleted file still listed")
    assert not (folder / "merged" / OUT).exists()

    # A file gone behind the page's back: the server's reason is shown.
    os.remove(save / DANMU)
    buttons(a.file_row(DANMU))["删除"].click()
    a.accept_confirm("确定删除 \u2068%s\u2069 ？删除后无法恢复。" % DANMU)
    a.wait_text("#msg", "删除失败：文件不存在")
    a.wait(lambda d: not a.file_row(DANMU))


def test_automatic_merge_shows_its_progress_and_lists_its_output(page_app, browsers, sim,
                                                                 tmp_path):
    uid, name = 1011, "自动合并的人"
    c = sim.control
    c.add_streamer(uid, name)
    c.add_user(7, "观众")
    c.call("POST", "/danmaku/config", {"heartbeatIntervalMs": 1000, "idlePushMs": 0})
    gate = tmp_path / "gate"
    app = page_app([{"uid": uid, "danmu": True, "record": True, "bitrate": 0}], autoMerge=True,
                   ffmpegPath=gated_ffmpeg(tmp_path, gate))
    a = browsers(app)
    a.login()
    c.go_live(uid, "夜")
    a.wait(lambda d: a.js("var r=document.querySelector('#streamers .st .state');"
                          "return r && r.textContent") == "录播中", timeout=60,
           what="no recording")
    wait_for(lambda: any(x["entered"] and x["open"] for x in c.call("GET", "/danmaku/connections")),
             "danmu capture")
    c.call("POST", "/danmaku/push", {"kind": "action", "items": [
        {"signalType": "CommonActionSignalComment", "payloads": [
            {"content": "好", "sendTimeMs": int(time.time() * 1000),
             "userInfo": {"userId": 7, "nickname": "观众"}}]}]})
    rec_dir = os.path.join(app.folder, "record")
    wait_for(lambda: any(n.endswith(".jsonl") and len(open(os.path.join(rec_dir, n),
                                                             encoding="utf-8").readlines()) >= 2
                         for n in os.listdir(rec_dir)), "the comment in the jsonl file")
    c.end(uid)
    c.call("POST", "/danmaku/push", {"kind": "status", "type": 1})

    # The burn is held: the merge card shows the automatic merge, the manual one stays idle.
    wait_for(lambda: os.path.exists(str(gate) + ".held"), "the burn held", timeout=180,
             log=app.rec.lines)
    a.wait(lambda d: a.visible("#mergeProg"), what="no progress of the merge")
    label = a.text("#mergeEta")
    assert re.match(r"\d{4}-\d\d-\d\d \d\d-\d\d-\d\d %s 夜_弹幕合并\.mp4：\d+%%" % name, label), label
    assert a.text("#mergeStart") == "开始合并" and a.el("#mergeStart").is_enabled()
    # The result being made is listed under its own name, in use and not deletable; the
    # burn's working files are nowhere on the page.
    out = label.split("：")[0]
    row = a.wait(lambda d: a.file_row(out), what="merge output not listed while it is made")
    assert [e.text for e in row.find_elements("css selector", ".badge")] == ["成片", "写入中"]
    assert "删除" not in buttons(row)
    names = a.js("return Array.from(document.querySelectorAll('#files .fl, #mergePick option'))"
                 ".map(e => e.dataset.name || e.value)")
    assert names and not [n for n in names if "zelvolive_" in n], names
    gate.touch()
    app.rec.wait_line("自动合并完成：", timeout=120)
    a.wait(lambda d: [e.text for e in a.file_row(out).find_elements("css selector", ".badge")]
           == ["成片"], what="merged output still in use")
    a.wait(lambda d: not a.visible("#mergeProg"), what="progress stayed after the merge")
