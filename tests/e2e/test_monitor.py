"""The monitoring cycle and the live-room cache, run as the real program against the sim."""
import json
import os
import re
import time

import pytest

from recorder import Recorder, run_once

UID = 1001
NAME = "小鱼"
LABEL = "%s（%d）" % (NAME, UID)


def write_config(folder, uids):
    cfg = {"uids": [{"uid": u, "danmu": d, "record": r} for u, d, r in uids], "webPort": 0}
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f, indent=4, ensure_ascii=False)


def list_requests(sim):
    return sim.control.requests(host="live", path="/api/channel/list")


def right_after_refresh(sim, timeout=15):
    """Returns just after the program's next channel-list request reached the site."""
    seen = max((e["seq"] for e in list_requests(sim)), default=0)
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any(e["seq"] > seen for e in list_requests(sim)):
            return
        time.sleep(0.02)
    raise AssertionError("no channel-list request within %ds" % timeout)


@pytest.fixture
def live_streamer(sim):
    sim.control.add_streamer(UID, NAME)
    return sim.control.go_live(UID, "今晚聊天")


@pytest.fixture
def recorder(tmp_path, sim_env):
    started = []

    def start(uids=((UID, False, False),)):
        write_config(tmp_path, uids)
        r = Recorder(tmp_path, sim_env).start()
        started.append(r)
        return r

    yield start
    for r in started:
        r.kill()


def test_live_at_start_up_is_logged_with_title_and_address(sim, live_streamer, recorder):
    r = recorder()
    r.wait_line("开始监听%s的直播状态" % LABEL)
    r.wait_line("%s正在直播：今晚聊天$" % LABEL)
    r.wait_line("%s的直播观看地址：https://%s/live/%d$" % (NAME, re.escape(sim.host("live")), UID))
    time.sleep(2.5)
    assert r.count("正在直播：") == 1


def test_ten_second_drop_out_continues_the_live(sim, live_streamer, recorder):
    r = recorder()
    r.wait_line("%s正在直播：" % LABEL)
    # The page is the second opinion; let it say ended so that the cache alone decides.
    sim.control.fail("mobilePage", "tipText", "直播已结束")
    # Starting right after a refresh, exactly one refresh falls inside the drop-out, so the
    # cache misses the live for one refresh period (10 s).
    right_after_refresh(sim)
    sim.control.drop(UID, 10.5)
    r.wait_line(r"\[WARN\] %s 读不到直播状态，等待 20 秒确认（网络波动会继续本场录制）$" % LABEL, 15)
    line = r.wait_line("%s 的直播状态恢复（掉线约 (\\d+) 秒），判定为网络波动，继续本场录制$" % LABEL, 15)
    seconds = int(re.search(r"掉线约 (\d+) 秒", line).group(1))
    assert 8 <= seconds <= 12
    time.sleep(2)
    assert r.count("读不到直播状态") == 1
    assert r.count("已经下播") == 0
    assert r.count("正在直播：") == 1


def test_drop_out_past_the_window_ends_the_live(sim, live_streamer, recorder):
    r = recorder()
    r.wait_line("%s正在直播：" % LABEL)
    sim.control.fail("mobilePage", "tipText", "直播已结束")
    right_after_refresh(sim)
    sim.control.drop(UID, 32)  # the cache misses it from the next refresh for about 30 s
    r.wait_line("读不到直播状态", 15)
    warned = time.monotonic()
    r.wait_line("%s已经下播$" % LABEL, 30)
    assert 18 <= time.monotonic() - warned <= 24
    sim.control.clear_failures("mobilePage")
    # Back under the same live ID: the cycle starts nothing new.
    right_after_refresh(sim, 25)
    time.sleep(2.5)
    assert r.count("正在直播：") == 1
    assert r.count("已经下播") == 1


def test_new_live_id_while_an_old_session_is_alive_starts_the_new_live(sim, live_streamer,
                                                                      recorder):
    r = recorder(((UID, True, True),))
    r.wait_line("%s正在直播：" % LABEL)
    # An earlier session exists only once recording or danmu capture runs for the live.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        if sim.control.requests(host="api") or sim.control.requests(host="danmaku"):
            break
        time.sleep(0.2)
    else:
        pytest.skip("no recording or danmu capture runs in this build, so no session can be alive")
    sim.control.go_live(UID, "换个标题", live_id="sim-new-live-id")
    # The old live is over: it is ended, and the new one starts instead of waiting behind it.
    r.wait_line("%s正在直播：换个标题$" % LABEL, 25)
    assert r.count("本场录制还在继续") == 0
    assert r.count("正在直播：") == 2


@pytest.mark.parametrize("kind", ["result", "badjson"])
def test_failed_list_pass_keeps_the_cache(sim, live_streamer, recorder, kind):
    r = recorder()
    r.wait_line("%s正在直播：" % LABEL)
    # Had the failed pass emptied the cache, the ended page would make the cycle warn.
    sim.control.fail("mobilePage", "tipText", "直播已结束")
    sim.control.fail("channelList", kind, 1, times=1)
    r.wait_line(r"\[ERROR\] fetchLiveRoom\(\) error: ", 15)
    right_after_refresh(sim, 15)  # the next pass succeeds
    time.sleep(2)
    assert r.count("读不到直播状态") == 0
    if kind == "result":
        assert r.count("无法获取Zelvo直播间列表，响应为：{") == 1


def test_empty_list_warns_on_every_pass(sim, recorder):
    sim.control.add_streamer(UID, NAME)
    r = recorder()
    r.wait_line(r"\[WARN\] 没有人在直播$", 10)
    r.wait_line(r"\[WARN\] 没有人在直播$", 15)
    assert r.count("正在直播：") == 0


def test_stop_cycle_by_removing_the_uid(sim, live_streamer, recorder, tmp_path):
    r = recorder()
    r.wait_line("%s正在直播：" % LABEL)
    # the watcher starts on its own task; an edit made before it watches goes unseen
    deadline = time.monotonic() + 10
    while r.count("开始监控设置文件config.json") == 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.5)
    cfg = json.load(open(tmp_path / "config.json"))
    cfg["uids"] = []
    with open(tmp_path / "config.json.new", "w") as f:
        json.dump(cfg, f, indent=4)
    os.rename(tmp_path / "config.json.new", tmp_path / "config.json")
    r.wait_line("%s的录制设置被删除$" % LABEL, 10)
    removed = time.monotonic()
    r.wait_line("退出%s的循环$" % LABEL, 5)
    assert time.monotonic() - removed < 1.5
    assert r.count("sInfoMap没有") == 0


def test_start_up_stops_when_the_list_cannot_be_fetched(sim, sim_env, tmp_path):
    sim.control.fail("channelList", "badjson")
    write_config(tmp_path, [(UID, False, False)])
    code, out, _ = run_once(tmp_path, ["-config", str(tmp_path), "-record", str(tmp_path)],
                            sim_env, timeout=30)
    assert code == 1
    assert "[ERROR] fetchLiveRoom() error: " in out
    assert "开始监听" not in out


def edit_uids(folder, uids):
    """Replaces config.json the way editors do (a rename), keeping the other keys."""
    path = os.path.join(folder, "config.json")
    with open(path) as f:
        cfg = json.load(f)
    cfg["uids"] = [{"uid": u, "danmu": False, "record": False} for u in uids]
    with open(path + ".new", "w") as f:
        json.dump(cfg, f, indent=4)
    os.rename(path + ".new", path)


def test_removed_and_added_back_while_the_old_cycle_is_busy(sim, live_streamer, recorder,
                                                            tmp_path):
    r = recorder()
    r.wait_line("%s正在直播：" % LABEL)
    deadline = time.monotonic() + 10
    while r.count("开始监控设置文件config.json") == 0:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    time.sleep(0.5)
    # Keep the old cycle inside a page check (a slow page, asked once the list misses the live)
    # while the streamer is removed and added back, so its stop waits in its queue meanwhile.
    sim.control.fail("mobilePage", "slow", 8)
    seen = len(sim.control.requests(host="mobile"))
    right_after_refresh(sim)
    sim.control.drop(UID, 120)
    end = time.monotonic() + 15
    while len(sim.control.requests(host="mobile")) == seen:
        assert time.monotonic() < end, "the cycle never asked the page"
        time.sleep(0.05)
    edit_uids(tmp_path, [])
    r.wait_line("%s的录制设置被删除$" % LABEL, 5)
    edit_uids(tmp_path, [UID])
    r.wait_line("新增%s的录制设置$" % LABEL, 5)
    r.wait_line("开始监听%s的直播状态$" % LABEL, 5)
    r.wait_line("退出%s的循环$" % LABEL, 15)  # the old cycle, once its page check is over
    # the new cycle still has its entry: a later removal reaches it
    edit_uids(tmp_path, [])
    r.wait_line("%s的录制设置被删除$" % LABEL, 5)
    r.wait_line("退出%s的循环$" % LABEL, 5)
    assert r.count("sInfoMap") == 0, "\n".join(r.lines)
    assert r.count("开始监听%s的直播状态" % LABEL) == 2
