"""`make install`, `make uninstall`, `make deb` and the systemd unit, read back as a user's
machine would see them."""
import fcntl
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from recorder import BIN, Recorder

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNIT = "lib/systemd/system/zelvolive.service"
# Relative to the prefix, then the one file outside it.
LAYOUT = ["bin/zelvolive", UNIT, "lib/sysusers.d/zelvolive.conf",
          "share/man/man1/zelvolive.1", "share/doc/zelvolive/README.md"]
FONT_ALIAS = "/etc/fonts/conf.d/64-zelvolive-cjk.conf"
MANIFEST = "share/zelvolive/install_manifest.txt"
VERSION = r"^zelvolive (\d+\.\d+\.\d+)(?: \(git ([0-9a-f]+)\))?$"
# Closed loopback ports: a start-up that asks the site fails at once and goes nowhere else.
NO_SITE = {k: "127.0.0.1:1" for k in ("ZELVO_LIVE_HOST", "ZELVO_ID_HOST", "ZELVO_API_HOST",
                                      "ZELVO_MOBILE_HOST", "ZELVO_MAIN_HOST",
                                      "ZELVO_DANMAKU_HOST")}


def make(*args):
    """Runs a make target of the already built tree (NO_BUILD: a rebuild would swap the binary
    under the scenarios running beside). One at a time: installs share the build folder's
    generated unit and man page."""
    with open(os.path.join(ROOT, "build", ".package-tests.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = subprocess.run(["make", "-C", ROOT, "--no-print-directory", "NO_BUILD=1", *args],
                           capture_output=True, timeout=300)
    return p.returncode, p.stdout.decode() + p.stderr.decode()


def install(destdir, prefix):
    code, out = make("install", "DESTDIR=%s" % destdir, "PREFIX=%s" % prefix)
    assert code == 0, out
    return destdir + prefix


def files_under(top):
    return sorted(os.path.relpath(os.path.join(d, n), top)
                  for d, _, names in os.walk(top) for n in names)


def run(binary, *args, env=None):
    p = subprocess.run([binary, *args], capture_output=True, timeout=30,
                       env=dict(os.environ, **(env or {})))
    return p.returncode, p.stdout.decode(), p.stderr.decode()


def version_of(binary):
    code, out, err = run(binary, "-version")
    assert (code, err) == (0, ""), err
    m = re.match(VERSION, out.rstrip("\n"))
    assert m and out.count("\n") == 1, out
    if m.group(2):  # a commit the build knew must be one of the tree's
        known = subprocess.run(["git", "-C", ROOT, "cat-file", "-e", m.group(2) + "^{commit}"])
        assert known.returncode == 0, m.group(2)
    return m.group(1)


def man_version(page):
    with open(page) as f:
        th = next(l for l in f if l.startswith(".TH "))
    return re.search(r'"zelvolive ([^"]+)"', th).group(1)


@pytest.mark.parametrize("prefix", ["/usr/local", "/opt/zelvo"])
def test_install_lays_out_the_files_and_uninstall_takes_them_away(tmp_path, prefix):
    dest = str(tmp_path / "dest")
    top = install(dest, prefix)
    want = sorted([os.path.join(prefix, f).lstrip("/") for f in LAYOUT + [MANIFEST]]
                  + [FONT_ALIAS.lstrip("/")])
    assert files_under(dest) == want
    assert os.access(os.path.join(top, "bin/zelvolive"), os.X_OK)

    binary = os.path.join(top, "bin/zelvolive")
    code, out, _ = run(binary, "-h")
    assert code == 0 and out.startswith("本程序用于录制 Zelvo 主播的直播弹幕")
    assert "  -version\n" in out
    version = version_of(binary)
    assert man_version(os.path.join(top, "share/man/man1/zelvolive.1")) == version

    with open(os.path.join(top, UNIT)) as f:
        unit = f.read()
    # The unit runs the binary of this prefix, not some other copy.
    assert re.search(r"^ExecStart=%s/bin/zelvolive " % re.escape(prefix), unit, re.M), unit
    assert "@" not in unit
    with open(os.path.join(ROOT, "scripts/fontconfig/64-zelvolive-cjk.conf"), "rb") as a, \
            open(dest + FONT_ALIAS, "rb") as b:
        assert a.read() == b.read()

    # A file of the user's beside the installed ones stays.
    keep = os.path.join(top, "share/doc/notes.txt")
    with open(keep, "w") as f:
        f.write("mine")
    code, out = make("uninstall", "DESTDIR=%s" % dest, "PREFIX=%s" % prefix)
    assert code == 0, out
    assert files_under(dest) == [os.path.relpath(keep, dest)]
    code, out = make("uninstall", "DESTDIR=%s" % dest, "PREFIX=%s" % prefix)
    assert code != 0 and "没有找到" in out


def test_man_page_names_every_flag_and_config_key(tmp_path):
    top = install(str(tmp_path / "dest"), "/usr")
    page = os.path.join(top, "share/man/man1/zelvolive.1")
    lint = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                          timeout=30)
    assert (lint.returncode, lint.stderr) == (0, b"")
    with open(page) as f:
        text = f.read().replace("\\-", "-")

    _, help_text, _ = run(BIN, "-h")
    flags = re.findall(r"^  (-\w+)", help_text, re.M)
    assert len(flags) >= 10
    missing = [f for f in flags if not re.search(r"^\.B[IR]? .*%s\b" % f, text, re.M)]
    assert missing == []

    # The keys of the default config.json, as the program writes it on a first start.
    code, _, _ = run(BIN, "-config", str(tmp_path), "-record", str(tmp_path), env=NO_SITE)
    assert code == 1
    with open(tmp_path / "config.json") as f:
        keys = list(json.load(f))
    assert len(keys) >= 20
    assert [k for k in keys if not re.search(r"\b%s\b" % k, text)] == []


def test_unit_passes_systemd_analyze_verify(tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed (package systemd)")
    dest = str(tmp_path / "dest")
    top = install(dest, "/usr")
    with open(os.path.join(top, UNIT)) as f:
        unit = f.read()
    # verify checks that ExecStart's program exists: point it at the one just installed.
    copy = tmp_path / "zelvolive.service"
    unit = unit.replace("ExecStart=/usr/bin/", "ExecStart=%s/bin/" % top)
    copy.write_text(unit)
    # --man=no: the man page is installed under DESTDIR, where man does not look.
    p = subprocess.run([analyze, "verify", "--man=no", str(copy)], capture_output=True,
                       timeout=60)
    assert (p.returncode, p.stdout + p.stderr) == (0, b"")

    # The same check refuses a unit with a fault in it.
    copy.write_text(unit.replace("KillMode=mixed", "KillMode=gently"))
    p = subprocess.run([analyze, "verify", "--man=no", str(copy)], capture_output=True,
                       timeout=60)
    assert b"gently" in p.stderr


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, check=True,
                          timeout=30).stdout.decode().strip()


def test_deb_carries_the_install_layout_its_dependencies_and_a_working_binary(tmp_path, sim):
    out = tmp_path / "out"
    out.mkdir()
    code, log = make("deb", "DEBDIR=%s" % out)
    assert code == 0, log
    debs = list(out.glob("zelvolive_*.deb"))
    assert len(debs) == 1, log
    deb = str(debs[0])

    version = version_of(BIN)
    assert deb_field(deb, "Package") == "zelvolive"
    assert deb_field(deb, "Version") == version
    assert os.path.basename(deb) == "zelvolive_%s_%s.deb" % (
        version, deb_field(deb, "Architecture"))
    depends = [d.split()[0] for d in deb_field(deb, "Depends").split(", ")]
    # Named by hand, then what dpkg-shlibdeps found the binary linked against.
    for name in ("ffmpeg", "fonts-wqy-microhei", "adduser", "libc6", "libcurl4", "libssl3",
                 "libstdc++6"):
        assert name in depends, depends

    listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, check=True,
                             timeout=30).stdout.decode()
    files = sorted(l.split()[-1].lstrip(".") for l in listing.splitlines()
                   if l.startswith("-"))
    layout = install(str(tmp_path / "dest"), "/usr")
    assert files == sorted("/" + f for f in files_under(str(tmp_path / "dest"))
                           if not f.endswith(MANIFEST))

    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", deb, str(control)], check=True, timeout=30)
    assert (control / "conffiles").read_text().split() == [FONT_ALIAS]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script
        with open(os.path.join(ROOT, "packaging/debian", script)) as f:
            assert (control / script).read_text() == f.read()

    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", deb, str(root)], check=True, timeout=60)
    binary = str(root / "usr/bin/zelvolive")
    for stripped in (binary, os.path.join(layout, "bin/zelvolive")):
        kind = subprocess.run(["file", "-b", stripped], capture_output=True, timeout=30).stdout
        assert b"ELF" in kind and b"not stripped" not in kind, kind
    assert version_of(binary) == version
    assert man_version(str(root / "usr/share/man/man1/zelvolive.1")) == version

    # The unpacked binary records a short live from the simulated site.
    work = tmp_path / "work"
    work.mkdir()
    (work / "config.json").write_text(json.dumps(
        {"uids": [{"uid": 3001, "danmu": False, "record": True, "bitrate": 0}], "webPort": 0}))
    sim.control.add_streamer(3001, "装包")
    sim.control.go_live(3001, "包里的程序")
    r = Recorder(work, sim.env, command=[binary]).start()
    try:
        line = r.wait_line("本次录制的视频保存在(.+)（码率档位", timeout=60)
        path = re.search("本次录制的视频保存在(.+)（码率档位", line).group(1)
        _wait_size(path, 64 * 1024, 60)
        sim.control.end(3001)
        # ffmpeg finishes the file when the stream ends; ffprobe reads it only once whole.
        end = time.monotonic() + 60
        while playable(path) <= 1:
            assert time.monotonic() < end, "%s never became playable" % path
            time.sleep(0.5)
    finally:
        r.kill()


def playable(path):
    """The file's duration in seconds as ffprobe reads it; 0 when it cannot."""
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                        "-of", "default=nw=1:nk=1", path], capture_output=True, timeout=30)
    try:
        return float(p.stdout) if p.returncode == 0 else 0
    except ValueError:
        return 0


def _wait_size(path, size, timeout):
    end = time.monotonic() + timeout
    while not (os.path.exists(path) and os.path.getsize(path) >= size):
        assert time.monotonic() < end, "%s did not reach %d bytes" % (path, size)
        time.sleep(0.2)
