"""Data use: the agent counts the bytes its connections carry by purpose and reports the totals
(a debug line each minute, the last hour's figures once an hour). One deployment with a bundle and
an image layer of its own shows every purpose counted where its bytes went."""
import calendar
import re
import time
import uuid

import pytest

from helpers import REGISTRY, docker, push_image_with_own_layer, wait_until
from test_faults import Rig, bundle

FIGURE = re.compile(r"([a-zA-Z ]+) ([\d.]+) kB sent / ([\d.]+) kB received")
LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) .*DEBUG: Data use since start: (.*)$")


def totals_after(rig, moment):
    """The figures of the first totals line logged after `moment` (seconds since the epoch), by purpose."""
    for line in rig.agent.log_text().splitlines():
        m = LINE.match(line)
        if m and calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%SZ")) > moment:
            return {name.strip(): (float(sent), float(received)) for name, sent, received in FIGURE.findall(m.group(2))}
    return None


@pytest.fixture
def layered_image():
    tag = push_image_with_own_layer(f"apps/qrv-datause:{uuid.uuid4().hex[:12]}", 2_000_000)
    yield tag
    docker("rmi", "-f", f"{REGISTRY}/{tag}", check=False)


def test_every_purpose_is_counted_where_its_bytes_went(tmp_path, layered_image):
    rig = Rig(tmp_path)
    try:
        rig.start(env={"LOG_FILTER_LEVEL": "debug"})
        rig.link_up()
        rig.chatty_channel.wait(lambda s: any(c["open"] for c in s["connections"]), timeout=90, what="the channel")
        rig.emit("a line for the channel")
        build_id = rig.advise("counted", image=layered_image, data=bundle("counted", filler=300_000))
        assert rig.wait_outcome(build_id) == "completed", rig.agent.log_text()[-3000:]
        done = time.time() + 1
        figures = wait_until(lambda: totals_after(rig, done), timeout=150, what="the totals after the deployment")
        assert list(figures) == [
            "authentication", "REST calls", "bundle downloads", "command link", "log channels", "image pulls"
        ]
        for purpose in ("authentication", "REST calls", "command link", "log channels"):
            sent, received = figures[purpose]
            assert sent > 0 and received > 0, (purpose, figures)
        # The bundle's stored 300 kB and the image's 2 MB layer arrived; the engine pulls, the agent sends nothing.
        assert 300 <= figures["bundle downloads"][1] < 400, figures
        assert figures["image pulls"][0] == 0 and 2000 <= figures["image pulls"][1] < 2500, figures
        assert "secret" not in "\n".join(m for m in rig.agent.messages() if "Data use" in m)
    finally:
        rig.cleanup()
