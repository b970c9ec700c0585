"""Working files of burns and merges whose process died: swept before the next burn and at
start-up, one log line, never a live run's files or the user's. Real ffmpeg, small videos."""
import os
import re
import signal
import subprocess
import time

from recorder import BIN, Recorder
from test_burn import burn, log_lines, make_video, record, write_jsonl
from test_burn_edges import write_wrapper

SWEPT = r"已清理 (\d+) 个已退出进程留下的合成临时文件（[0-9.]+ MB）"


def work_files(folder):
    return sorted(n for n in os.listdir(folder)
                  if n.startswith("zelvolive_chunk_") or n.startswith(".zelvolive_burn_"))


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def processes_naming(folder):
    """Pids of running processes whose command line names something in folder."""
    key = os.fsencode(str(folder))
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if key in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def wait_for(cond, what, timeout=60):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, what
        time.sleep(0.05)


def test_a_killed_burns_files_are_swept_by_the_next_burn(sim_env, tmp_path):
    work = tmp_path / "w"
    work.mkdir()
    video = make_video(work / "v.mp4", 24, audio=False)
    # Renders read their input in real time, so the kill comes mid-run.
    wrapper = write_wrapper(tmp_path / "ff.sh",
                            'case "$*" in *filter_complex_script*) exec REAL -re "$@";; esac\n'
                            'exec REAL "$@"\n')
    # Enough comments in visible lanes that the burn runs in several chunks.
    danmu = write_jsonl(work / "d.jsonl",
                        [record(i * 0.04, 0, "n", "x%d" % i, lane=i % 4) for i in range(600)])
    p = subprocess.Popen([BIN, "-config", str(tmp_path), "-ffmpeg", wrapper, "-danmuburn", danmu,
                          "-video", video, "-out", str(work / "o.mp4")], cwd=str(tmp_path),
                         env=sim_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mine = "zelvolive_chunk_%d_" % p.pid
    wait_for(lambda: any(n.startswith(mine) and "_part_" in n for n in os.listdir(work)),
             "a chunk being rendered")
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=30)
    # Its ffmpeg runs end on the parent's death, and may write until they do.
    wait_for(lambda: not processes_naming(work), "the killed burn's ffmpeg runs to end")
    left = work_files(work)
    assert left and all(str(p.pid) in n for n in left), left

    code, stdout, stderr = burn(work, sim_env, work / "d.jsonl", video, work / "o2.mp4")
    assert code == 0, (stdout + stderr)[-3000:]
    lines = [l for l in log_lines(stdout) if re.search(SWEPT, l)]
    assert len(lines) == 1, log_lines(stdout)
    assert int(re.search(SWEPT, lines[0]).group(1)) == len(left)
    assert work_files(work) == []
    assert (work / "o2.mp4").exists() and not (work / "o.mp4").exists()


def test_start_up_sweeps_dead_runs_files_only(sim_env, tmp_path):
    """The recording, save and merged folders and the temporary folder are swept."""
    rec, merged, tmp = tmp_path / "record", tmp_path / "merged", tmp_path / "tmp"
    for d in (rec, merged, tmp):
        d.mkdir()
    dead, alive = dead_pid(), os.getpid()
    gone = {rec / ("zelvolive_chunk_%d_1_part_0000.mp4" % dead),
            rec / ("zelvolive_chunk_joined_%d_2.flv" % dead),
            merged / (".zelvolive_burn_%d_00ff.mp4" % dead),
            tmp / ("zelvolive_chunk_converted_%d_Ab12Cd.jsonl" % dead)}
    kept = {rec / ("zelvolive_chunk_%d_1_part_0000.mp4" % alive),  # a live run's
            rec / "2027-01-02 10-00-00 主播 标题.flv",
            merged / ".zelvolive_burn_00000000000000ff.mp4"}  # no pid to judge by
    for f in gone | kept:
        f.write_bytes(b"x" * 1000)
    r = Recorder(tmp_path, dict(sim_env, TMPDIR=str(tmp))).start()
    try:
        line = r.wait_line(SWEPT)
        assert re.search(SWEPT, line).group(1) == "4", line
        r.wait_line("现在可以输入命令控制本程序")
        assert r.count(SWEPT) == 1
        assert all(f.exists() for f in kept)
        assert not any(f.exists() for f in gone)
    finally:
        r.kill()
