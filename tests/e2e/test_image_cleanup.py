"""Old images do not fill the disk: after a redeployment completed, the image of the container it
replaced is removed by its id, without force, when it differs from the new one; after a `remove` the
removed program's image goes the same way. The engine itself keeps an image another container uses.
And at start-up the agent clears the staging and retired copies an interrupted deployment left.

Every image a test expects removed is its own: the test image with a label of the test's own (so a
unique image id), pushed to the registry under a tag of its own, so tests side by side never share it."""
import fcntl
import os
import shutil
import uuid

import pytest

import conftest
from client import FakeCloud, envelope, put_bundle
from helpers import IMAGE, PROGRAMS_DIR, REGISTRY, docker, push_own_tag
from test_deployment import (CREATE_FAILED, DONE, MARKED_COMPLETED, MARKED_FAILED, Rig, advisory, inspect, make_zip,
                             manifest, program_files, stop_request, subsequence)

DEBUG = {"LOG_FILTER_LEVEL": "debug"}


def build_image(name, command=True):
    """The test image under `name` with a label of its own, so its id is unique; gives the id. Without
    `command` it has none, and the engine refuses to create a container from it."""
    token = uuid.uuid4().hex
    dockerfile = f"FROM {IMAGE}\nLABEL qrv.test.image={token}\n" + ("" if command else "CMD []\n")
    return docker("build", "-q", "-t", name, "-", input=dockerfile.encode()).stdout.decode().strip()


def image_exists(image_id):
    return docker("image", "inspect", image_id, check=False).returncode == 0


def removed_line(image_id):
    return f"Removed image {image_id}, which no container uses any more."


class ImageRig(Rig):
    """The deployment rig, with images of the test's own in the registry, removed at the end."""
    def __init__(self, agent):
        super().__init__(agent)
        self.tags = []

    def own_image(self, kind, command=True):
        """Pushes an image of this test's own to the registry and drops it from the engine, so only the
        agent's pull brings it back; gives its tag and id."""
        local = f"qrv-img-test/{kind}:{uuid.uuid4().hex[:12]}"
        image_id = build_image(local, command)
        tag = push_own_tag(local, f"apps/qrv-img-{kind}:{uuid.uuid4().hex[:12]}")
        docker("rmi", local)
        self.tags.append(tag)
        return tag, image_id

    def cleanup(self):
        super().cleanup()
        for tag in self.tags:
            docker("rmi", f"{REGISTRY}/{tag}", check=False)


@pytest.fixture
def rig(agent):
    r = ImageRig(agent)
    yield r
    agent.stop()
    r.cleanup()


# (another container uses the old image; the new image has a command; old image kept; last build reports)
REDEPLOY_ROWS = {
    "nothing else uses the old image": (False, True, False, [DONE, MARKED_COMPLETED]),
    "another container uses the old image": (True, True, True, [DONE, MARKED_COMPLETED]),
    "the redeployment fails": (False, False, True, [CREATE_FAILED, MARKED_FAILED]),
}


@pytest.mark.parametrize("row", list(REDEPLOY_ROWS))
def test_a_redeployment_with_a_new_image_removes_the_old_one_unless_kept(rig, row):
    bystander_uses_old, new_has_command, old_kept, last_reports = REDEPLOY_ROWS[row]
    program_id = rig.new_program("img")
    old_tag, old_id = rig.own_image("old")
    new_tag, new_id = rig.own_image("new", command=new_has_command)
    assert old_id != new_id
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    url = put_bundle(program_id + ".zip", make_zip(program_files(program_id, "v")))
    rig.send(advisory("dep1", manifest(program_id, url, "b1-" + program_id, image=old_tag)))
    rig.agent.start("start", env=DEBUG)
    rig.wait_ack("dep1")
    first = inspect(program_id)
    assert first is not None and first["Image"] == old_id, rig.agent.log_text()[-3000:]
    if bystander_uses_old:
        bystander = rig.new_program("img-other")
        docker("create", "--name", bystander, f"{REGISTRY}/{old_tag}")

    rig.send(advisory("dep2", manifest(program_id, url, "b2-" + program_id, image=new_tag)),
             stop_request("after", "none-" + program_id))
    rig.wait_ack("after")

    assert rig.trail("b2-" + program_id)[-2:] == last_reports, rig.agent.log_text()[-3000:]
    assert image_exists(new_id)
    assert image_exists(old_id) == old_kept
    current = inspect(program_id)
    assert (current["Image"] if current else None) == (new_id if new_has_command else None)
    messages = rig.agent.messages()
    # Only once the deployment completed, and before the next message is handled.
    removals = [m for m in messages if m.startswith("Removed image ")]
    assert removals == ([] if old_kept else [removed_line(old_id)]), messages
    if not old_kept:
        assert subsequence(messages, [
            "Informed cloud of build deployment completion.",
            removed_line(old_id), "Sent ACK for message", f"Attempting to stop program 'none-{program_id}'."
        ])
    refusals = [m for m in messages if m.startswith(f"Image {old_id} stays: ")]
    assert len(refusals) == int(bystander_uses_old), messages
    if bystander_uses_old:
        assert ("DEBUG", refusals[0]) in rig.agent.lines()
        assert "is being used by" in refusals[0], refusals
    assert not [m for m in rig.agent.messages("WARN") if "image" in m.lower()]


# ---- removal on command ----------------------------------------------------------------------------


@pytest.fixture
def own_images():
    """Builds local images of the test's own; removes them and their containers afterwards."""
    made, containers = [], []

    def make(containers_of_it=1):
        name = f"qrv-img-test/rm:{uuid.uuid4().hex[:12]}"
        image_id = build_image(name)
        made.append(image_id)
        names = [f"img-rm-{uuid.uuid4().hex[:10]}" for _ in range(containers_of_it)]
        for container in names:
            docker("run", "-d", "--name", container, name)
            containers.append(container)
        return image_id, names

    yield make
    for container in containers:
        docker("rm", "-f", container, check=False)
    for image_id in made:
        docker("rmi", "-f", image_id, check=False)


@pytest.mark.parametrize("shared", [False, True], ids=["only the program uses it", "another container uses it"])
def test_removing_a_program_removes_its_image_unless_another_container_uses_it(agent, own_images, shared):
    image_id, names = own_images(containers_of_it=2 if shared else 1)
    program_id = names[0]
    cloud = FakeCloud(agent.agent_id)
    cloud.mq_send({"text": envelope("rm", {"type": "request:remove-program", "data": {"programId": program_id}})},
                  {"text": envelope("marker", {"type": "request:reboot-device"})})
    agent.start("start", env=DEBUG)
    cloud.mq_wait(lambda s: "marker" in s["acks"], timeout=90)

    assert inspect(program_id) is None
    assert image_exists(image_id) == shared
    messages = agent.messages()
    assert f"Successfully removed container {program_id}." in messages
    if shared:
        assert [m for m in messages if m.startswith("Removed image ")] == []
        assert any(lvl == "DEBUG" and m.startswith(f"Image {image_id} stays: ") for lvl, m in agent.lines()), messages
    else:
        assert subsequence(messages, [f"Successfully removed container {program_id}.", removed_line(image_id)])
    assert not agent.messages("WARN")


# ---- start-up ------------------------------------------------------------------------------------------


def test_start_up_clears_what_interrupted_deployments_left(agent, tmp_path, monkeypatch):
    # The agent sees a programs folder of the test's own, bound over the real one in a mount
    # namespace of its own: the real one is shared with tests running beside this one.
    programs = tmp_path / "programs"
    leftovers = {
        ".app.staging-a1b2c3d4e5": "staging", ".app.retired-0123456789": "retired",
        ".other-2.staging-zz00zz00zz": "staging"
    }
    kept = ["app", "log_positions", ".app.backup-a1b2c3d4e5", ".app.staging-short", "app.staging-a1b2c3d4e5"]
    for name in [*leftovers, *kept]:
        os.makedirs(programs / name / "sub")
        (programs / name / "sub" / "f.txt").write_text("x")
    # A copy another agent process is deploying with: it holds the copy's lock.
    busy = programs / ".busy.staging-b0b0b0b0b0"
    busy.mkdir()
    busy_fd = os.open(busy, os.O_RDONLY | os.O_DIRECTORY)
    fcntl.flock(busy_fd, fcntl.LOCK_EX)
    os.makedirs(PROGRAMS_DIR, exist_ok=True)
    wrapper = tmp_path / "own-programs"
    wrapper.write_text("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                       f"'mount --bind \"$0\" {PROGRAMS_DIR} && exec \"$@\"' {programs} {conftest.AGENT_BIN} \"$@\"\n")
    wrapper.chmod(0o755)
    monkeypatch.setattr(conftest, "AGENT_BIN", str(wrapper))
    FakeCloud(agent.agent_id)
    try:
        agent.start("start", env=DEBUG)
        agent.wait_for_line("Agent version 1.0.18")
    finally:
        os.close(busy_fd)

    assert sorted(os.listdir(programs)) == sorted([*kept, busy.name])
    assert (programs / "app" / "sub" / "f.txt").read_text() == "x"
    lines = agent.lines()
    start_up = lines[:lines.index(("INFO", "Agent version 1.0.18"))]
    removals = [m for lvl, m in start_up if lvl == "INFO" and m.startswith("Removed the ")]
    assert sorted(removals) == sorted(f"Removed the {kind} copy '{PROGRAMS_DIR}/{name}' of an interrupted deployment."
                                      for name, kind in leftovers.items())
    assert ("DEBUG", f"Left '{PROGRAMS_DIR}/{busy.name}' alone: a deployment is using it.") \
        in start_up
    shutil.rmtree(programs)
