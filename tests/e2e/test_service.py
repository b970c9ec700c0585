"""The recorder as the systemd unit runs it, and the package's maintainer scripts, on this
machine. systemd itself is not running here, so the unit's settings are applied by hand: its
user (through setpriv, with no new privileges), its folders, its environment, no standard
input, its stop signal to the main process alone and its stop timeout."""
import fcntl
import grp
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

from recorder import BIN, Recorder
from test_record import assert_playable, ffmpeg_of

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(ROOT, "packaging")
USER = "zelvolive"
STATE = "/var/lib/zelvolive"
UID = 3101
STAMP = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not shutil.which("setpriv") or not shutil.which("useradd"),
    reason="needs root, setpriv and useradd to run as the service's system user")


def unit():
    """The settings of the unit (last value of each key), from its source in packaging/."""
    out = {}
    with open(os.path.join(PACKAGING, "zelvolive.service.in")) as f:
        for line in f:
            m = re.match(r"^(\w+)=(.*)$", line.strip())
            if m:
                out[m.group(1)] = m.group(2)
    return out


def seconds(value):
    m = re.fullmatch(r"(\d+)s?", value)
    assert m, value
    return int(m.group(1))


def user_exists():
    try:
        pwd.getpwnam(USER)
        return True
    except KeyError:
        return False


def drop_user():
    subprocess.run(["userdel", USER], capture_output=True, timeout=30)
    try:
        grp.getgrnam(USER)
        subprocess.run(["groupdel", USER], capture_output=True, timeout=30)
    except KeyError:
        pass


@pytest.fixture
def user_lock():
    """The machine's zelvolive user, for one test at a time (tests run side by side)."""
    with open("/tmp/zelvolive-service-tests.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture
def system_user(user_lock):
    """The zelvolive user; one the test had to create is removed afterwards."""
    created = not user_exists()
    if created:
        subprocess.run(["useradd", "--system", "--user-group", "--no-create-home",
                        "--home-dir", STATE, "--shell", "/usr/sbin/nologin", USER],
                       check=True, capture_output=True, timeout=30)
    try:
        yield pwd.getpwnam(USER)
    finally:
        if created:
            drop_user()


def test_stopped_like_the_unit_stops_it_mid_recording_leaves_a_playable_file(
        system_user, sim, tmp_path):
    u = unit()
    assert u["User"] == USER and u["StandardInput"] == "null"
    assert (u["KillMode"], u["KillSignal"]) == ("mixed", "SIGTERM")
    timeout = seconds(u["TimeoutStopSec"])
    # Its folders: a state folder of the user's own (standing in for /var/lib/zelvolive), mode
    # as the unit makes it, outside the test's root-only temporary folder.
    state = tempfile.mkdtemp(prefix="zelvolive-state-")
    try:
        os.chmod(state, int(u["StateDirectoryMode"], 8))
        shutil.copy(sim.env["SSL_CERT_FILE"], os.path.join(state, "ca.pem"))
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump({"uids": [{"uid": UID, "danmu": False, "record": True, "bitrate": 0}],
                       "webPort": 0}, f)
        for name in ("", "ca.pem", "config.json"):
            os.chown(os.path.join(state, name), system_user.pw_uid, system_user.pw_gid)
        binary = BIN
        check = subprocess.run(["setpriv", "--reuid", USER, "--regid", USER, "--init-groups",
                                "test", "-x", BIN], timeout=30)
        if check.returncode != 0:  # a build folder the user cannot reach: a copy it can
            binary = os.path.join(state, "zelvolive")
            shutil.copy(BIN, binary)

        argv = u["ExecStart"].split()
        assert argv[0].endswith("/zelvolive"), argv
        args = [a.replace(STATE, state) for a in argv[1:]]
        assert args == ["-config", state, "-record", state]
        # What systemd hands the service: a clean environment with the user's HOME, plus the
        # site hosts a drop-in would set.
        env = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME=" + state,
               "LANG=C.UTF-8", "TZ=Asia/Shanghai", "SSL_CERT_FILE=" + os.path.join(state, "ca.pem")]
        env += ["%s=%s" % (k, v) for k, v in sim.env.items() if k.startswith("ZELVO_")]
        umask = int(u["UMask"], 8)
        command = ["setpriv", "--reuid", USER, "--regid", USER, "--init-groups",
                   "--no-new-privs", "env", "-i", *env, binary]

        sim.control.add_streamer(UID, "服务")
        sim.control.go_live(UID, "开机自启")
        r = Recorder(state, command=command, args=args)
        r.start(stdin=subprocess.DEVNULL, umask=umask)  # WorkingDirectory: the state folder
        try:
            line = r.wait_line("本次录制的视频保存在(.+)（码率档位", timeout=60)
            path = re.search("本次录制的视频保存在(.+)（码率档位", line).group(1)
            end = time.monotonic() + 60
            while not (os.path.exists(path) and os.path.getsize(path) > 128 * 1024):
                assert time.monotonic() < end, "the recording did not grow"
                time.sleep(0.2)

            stopped = time.monotonic()
            r.signal(signal.SIGTERM)  # KillMode=mixed: the main process alone
            code = r.wait_exit(timeout)
            took = time.monotonic() - stopped
        finally:
            r.kill()
        assert code == 0, "\n".join(r.lines)
        assert took < timeout
        r.wait_line("本程序结束运行", timeout=5)
        assert r.count("收到 terminated 信号，正在退出（再按一次可强制退出）") == 1
        assert ffmpeg_of(state) == []

        assert_playable(path, 320)  # the sim's top quality
        st = os.stat(path)
        assert (st.st_uid, stat.S_IMODE(st.st_mode) & umask) == (system_user.pw_uid, 0)
        # Under the service manager each output line is one journal entry: stamped, no
        # escape sequences, and no complaint about the missing console.
        assert r.lines and all(re.match(STAMP, l) for l in r.lines), r.lines
        assert not any("\x1b" in l or "[ERROR]" in l for l in r.lines), r.lines
    finally:
        shutil.rmtree(state, ignore_errors=True)


def script(name, *args):
    return subprocess.run([os.path.join(PACKAGING, "debian", name), *args],
                          capture_output=True, timeout=60)


def test_maintainer_scripts_create_the_user_keep_data_on_remove_and_purge_it(user_lock):
    if user_exists() or os.path.exists(STATE):
        pytest.skip("the zelvolive user or %s is already on this machine: left alone" % STATE)
    try:
        for _ in range(2):  # a second configure (an upgrade) changes nothing
            p = script("postinst", "configure")
            assert p.returncode == 0, p.stderr.decode()
            account = pwd.getpwnam(USER)
            assert account.pw_dir == STATE and account.pw_shell.endswith("nologin")
            assert account.pw_uid < 1000  # a system user
            st = os.stat(STATE)
            assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (account.pw_uid, 0o750)
            # The user's settings and recordings, there before the upgrade.
            os.makedirs(os.path.join(STATE, "record"), exist_ok=True)
            with open(os.path.join(STATE, "config.json"), "w") as f:
                f.write("{}")

        for name in ("prerm", "postrm"):
            p = script(name, "remove")
            assert p.returncode == 0, p.stderr.decode()
        assert sorted(os.listdir(STATE)) == ["config.json", "record"]

        p = script("postrm", "purge")
        assert p.returncode == 0, p.stderr.decode()
        assert not os.path.exists(STATE)
        assert user_exists()  # kept on purge: files it owns may be elsewhere
    finally:
        shutil.rmtree(STATE, ignore_errors=True)
        drop_user()
