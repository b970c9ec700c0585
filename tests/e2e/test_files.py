"""The recorded-file routes over real HTTP: listing, downloads with ranges, removal."""
import os
import re
import time
import urllib.parse

from webui import TOKEN

UID = 3003
NAME = "录播姬"
TITLE = "周末 & 歌会"


def touch(path, data=b"", mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def wait_until(cond, what, timeout=30):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "waited in vain for " + what
        time.sleep(0.05)


def logged_or_wait(rec, pattern, timeout=30):
    """The first line matching pattern, logged already (a wait for another line may have passed
    it) or still to come."""
    for line in list(rec.lines):
        if re.search(pattern, line):
            return line
    return rec.wait_line(pattern, timeout)


def q(**params):
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


def test_list_both_folders_newest_first_and_same_folder_once(tmp_path, web):
    rec, merged = tmp_path / "record", tmp_path / "merged"
    rec.mkdir()
    merged.mkdir()
    base = "2024-05-01 20-30-05 %s %s" % (NAME, TITLE)
    touch(rec / (base + ".mp4"), b"v" * 10, 1714566605)
    touch(rec / (base + ".ass"), b"a" * 3, 1714566605)
    touch(rec / (base + ".jsonl"), b"{}", 1714560000)
    touch(merged / (base + ".mp4"), b"m" * 7, 1714570000)
    (rec / "subfolder").mkdir()
    os.symlink("/etc/hostname", rec / "outside.txt")
    w = web()
    doc = w.get_json("/api/files")
    assert list(doc) == ["recordDir", "mergeDir", "free", "total", "files"]
    assert (doc["recordDir"], doc["mergeDir"]) == (str(rec), str(merged))
    assert 0 < doc["free"] <= doc["total"]
    # Each entry also tells the live's start from its name (in the program's zone) and a
    # signed link that opens it without the token.
    for f in doc["files"]:
        assert f.pop("start") == 1714566605
        link = f.pop("link")
        st, _, got = w.request("GET", link, token=None)
        assert st == 200 and len(got) == f["size"], link
    assert doc["files"] == [
        {"name": base + ".mp4", "dir": "merge", "size": 7, "modTime": 1714570000, "inUse": False},
        {"name": base + ".ass", "dir": "record", "size": 3, "modTime": 1714566605, "inUse": False},
        {"name": base + ".mp4", "dir": "record", "size": 10, "modTime": 1714566605,
         "inUse": False},
        {"name": base + ".jsonl", "dir": "record", "size": 2, "modTime": 1714560000,
         "inUse": False},
    ]
    st, headers, body = w.request("GET", "/api/files")
    assert body.endswith(b"\n") and b"\\u0026" in body and b" & " not in body
    w.stop()

    # Both kinds in one folder: each file once, as "record".
    w = web(mergeOutputDir=str(rec))
    doc = w.get_json("/api/files")
    assert doc["mergeDir"] == doc["recordDir"] == str(rec)
    assert [(f["name"], f["dir"]) for f in doc["files"]] == [
        (base + ".ass", "record"), (base + ".mp4", "record"), (base + ".jsonl", "record")]


def test_downloads_whole_ranged_inline_and_cjk_names(tmp_path, web):
    rec = tmp_path / "record"
    rec.mkdir()
    data = os.urandom(300_000)
    name = "2024-05-01 20-30-05 %s %s.flv" % (NAME, TITLE)
    touch(rec / name, data, 1714566605)
    touch(rec / "clip.MP4", b"mp4 bytes")
    w = web()

    st, h, body = w.request("GET", "/api/file?" + q(dir="record", name=name))
    assert st == 200 and body == data
    assert h["content-type"] == "video/x-flv"
    assert h["content-length"] == str(len(data))
    assert h["last-modified"] == "Wed, 01 May 2024 12:30:05 GMT"
    assert h["accept-ranges"] == "bytes"
    disp = h["content-disposition"]
    prefix = "attachment; filename*=UTF-8''"
    assert disp.startswith(prefix) and all(ord(c) < 128 and c != " " for c in disp[len(prefix):])
    assert urllib.parse.unquote(disp[len(prefix):]) == name

    cases = [("bytes=1000-1999", 206, data[1000:2000], "bytes 1000-1999/300000"),
             ("bytes=-500", 206, data[-500:], "bytes 299500-299999/300000"),
             ("bytes=299990-400000", 206, data[299990:], "bytes 299990-299999/300000"),
             ("bytes=300000-", 416, None, "bytes */300000"),
             # An end past the file, even past 64 bits, is clamped to it.
             ("bytes=299000-99999999999999999999999", 206, data[299000:],
              "bytes 299000-299999/300000"),
             ("bytes=-99999999999999999999999", 206, data, "bytes 0-299999/300000"),
             # A unit we do not know is ignored: the whole file.
             ("items=0-10", 200, data, None)]
    for rng, want, part, crange in cases:
        st, h, body = w.request("GET", "/api/file?" + q(name=name), headers={"Range": rng})
        assert st == want, rng
        assert h.get("content-range") == crange
        if part is not None:
            assert body == part, rng

    st, h, _ = w.request("GET", "/api/file?" + q(name=name),
                         headers={"If-Modified-Since": "Wed, 01 May 2024 12:30:05 GMT"})
    assert st == 304
    st, h, body = w.request("HEAD", "/api/file?" + q(name=name))
    assert st == 200 and body == b"" and h["content-length"] == str(len(data))

    # inline=1 plays the four browser kinds only, whatever the letter case.
    st, h, _ = w.request("GET", "/api/file?" + q(name=name, inline=1))
    assert h["content-disposition"].startswith("attachment;")
    st, h, body = w.request("GET", "/api/file?" + q(name="clip.MP4", inline=1))
    assert st == 200 and body == b"mp4 bytes"
    assert "content-disposition" not in h and h["content-type"] == "video/mp4"


def test_growing_file_is_served_as_far_as_it_goes(tmp_path, web):
    rec = tmp_path / "record"
    rec.mkdir()
    path = rec / "growing.ts"
    touch(path, b"a" * 1000)
    w = web()
    assert w.request("GET", "/api/file?name=growing.ts", headers={"Range": "bytes=1000-"})[0] == 416
    with open(path, "ab") as f:
        f.write(b"b" * 500)
    st, h, body = w.request("GET", "/api/file?name=growing.ts", headers={"Range": "bytes=900-"})
    assert st == 206 and body == b"a" * 100 + b"b" * 500
    assert h["content-range"] == "bytes 900-1499/1500"


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))


def test_sparse_2gib_file_streams_with_flat_memory(tmp_path, web):
    rec = tmp_path / "record"
    rec.mkdir()
    size = 2 << 30
    with open(rec / "big.mkv", "wb") as f:
        f.truncate(size)
        f.seek(size - 4)
        f.write(b"tail")
    w = web()
    pid = w.rec.proc.pid
    w.get_json("/api/files")  # every part of the server has run once
    before = rss_kb(pid)
    conn = w.conn()
    conn.request("GET", "/api/file?name=big.mkv", headers={"Authorization": "Bearer " + TOKEN})
    r = conn.getresponse()
    assert r.status == 200 and r.getheader("Content-Length") == str(size)
    got, last, peak = 0, b"", before
    while True:
        chunk = r.read(1 << 20)
        if not chunk:
            break
        got += len(chunk)
        last = (last + chunk)[-4:]
        if got % (256 << 20) < (1 << 20):
            peak = max(peak, rss_kb(pid))
    conn.close()
    assert got == size and last == b"tail"
    peak = max(peak, rss_kb(pid))
    assert peak - before < 20 * 1024, (before, peak)


BAD = [
    ({"dir": "record"}, 400, "缺少文件名"),
    ({"name": ""}, 400, "缺少文件名"),
    ({"name": "."}, 400, "文件名不合法"),
    ({"name": ".."}, 400, "文件名不合法"),
    ({"name": "../config.json"}, 400, "文件名不合法"),
    ({"name": "sub/a.mp4"}, 400, "文件名不合法"),
    ({"name": "sub\\a.mp4"}, 400, "文件名不合法"),
    ({"name": "/etc/passwd"}, 400, "文件名不合法"),
    ({"dir": "merge", "name": ".."}, 400, "文件名不合法"),
    ({"name": "link-out.txt"}, 400, "文件名不合法"),
    ({"name": "dirlink"}, 400, "文件名不合法"),
    ({"name": "长" * 100 + ".mp4"}, 400, "文件名不合法"),  # 304 bytes: too long for the disk
    ({"name": "missing.mp4"}, 404, "文件不存在"),
    ({"name": "sub"}, 404, "文件不存在"),
    ({"dir": "merge", "name": "a.mp4"}, 404, "文件不存在"),
]


def test_bad_names_and_links_out_are_refused_by_download_and_remove(tmp_path, web):
    rec = tmp_path / "record"
    (rec / "sub").mkdir(parents=True)
    touch(rec / "a.mp4", b"a")
    touch(tmp_path / "secret.txt", b"secret")
    os.symlink(tmp_path / "secret.txt", rec / "link-out.txt")
    os.symlink(tmp_path, rec / "dirlink")
    w = web()
    for params, status, msg in BAD:
        st, h, body = w.request("GET", "/api/file?" + q(**params))
        assert (st, body) == (status, (msg + "\n").encode()), params
        assert h["content-type"] == "text/plain; charset=utf-8"
        st, _, body = w.request("POST", "/api/file/remove", body=params)
        assert (st, body) == (status, (msg + "\n").encode()), params
    assert (tmp_path / "secret.txt").read_bytes() == b"secret"
    assert os.path.islink(rec / "link-out.txt") and (rec / "sub").is_dir()
    assert (rec / "a.mp4").exists()
    st, _, body = w.request("POST", "/api/file/remove", body=b"{bad")
    assert st == 400 and body.decode().startswith("请求不是合法的 json：")


def test_remove_logs_and_a_recording_cannot_be_removed_until_it_ends(tmp_path, web, sim):
    rec = tmp_path / "record"
    rec.mkdir()
    touch(rec / "old 旧.mp4", b"12345")
    sim.control.add_streamer(UID, NAME)
    sim.control.go_live(UID, TITLE)
    w = web(uids=[{"uid": UID, "danmu": False, "record": True}])
    st, _, body = w.request("POST", "/api/file/remove", body={"dir": "record", "name": "old 旧.mp4"})
    assert (st, body) == (200, b"true")
    w.rec.wait_line(re.escape("通过 web UI 删除了文件 %s（5 字节）" % (rec / "old 旧.mp4")) + "$")
    assert not (rec / "old 旧.mp4").exists()

    line = logged_or_wait(w.rec, "本次录制的视频保存在(.+)（码率档位")
    recording = re.search("本次录制的视频保存在(.+)（码率档位", line).group(1)
    name = os.path.basename(recording)
    wait_until(lambda: os.path.exists(recording), "ffmpeg to create " + recording)
    busy = [f for f in w.get_json("/api/files")["files"] if f["name"] == name]
    assert busy and busy[0]["inUse"] is True
    st, _, body = w.request("POST", "/api/file/remove", body={"name": name})
    assert (st, body) == (409, "这个文件正在录制或合并中，不能删除\n".encode())
    assert os.path.exists(recording)

    # A file being recorded can be read while it grows: its first bytes do not change.
    wait_until(lambda: os.path.getsize(recording) >= 4096, "the recording to grow")
    st, h, body = w.request("GET", "/api/file?" + q(name=name), headers={"Range": "bytes=0-4095"})
    assert st == 206 and re.fullmatch(r"bytes 0-4095/\d+", h["content-range"])
    with open(recording, "rb") as f:
        assert body == f.read(4096)

    sim.control.end(UID)
    w.rec.wait_line("的直播视频录制已经结束$", 60)
    saved = [f for f in w.get_json("/api/files")["files"] if f["name"] == name]
    assert saved and saved[0]["inUse"] is False
    st, _, body = w.request("POST", "/api/file/remove", body={"name": name})
    assert (st, body) == (200, b"true")
    assert not os.path.exists(recording)
