import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simsite import SimSite  # noqa: E402


@pytest.fixture
def sim(tmp_path):
    """A running simulated site in a fresh state folder; stopped after the test."""
    state = tmp_path / "sim"
    state.mkdir()
    site = SimSite(state)
    yield site
    site.stop()


@pytest.fixture
def sim_env(sim):
    """The process environment for a client of the sim: os.environ plus its hosts and CA."""
    env = dict(os.environ)
    env.update(sim.env)
    return env


@pytest.fixture
def web(tmp_path, sim_env):
    """Starts the recorder with its web UI in tmp_path: web(**config) -> webui.Web; every one
    started is stopped after the test."""
    from webui import Web, base_config, free_port

    started = []

    def start(**over):
        w = Web(tmp_path, sim_env, base_config(free_port(), **over))
        started.append(w)
        return w

    yield start
    for w in started:
        w.stop()
