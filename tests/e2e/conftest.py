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
