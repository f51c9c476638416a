"""Deployments through the real agent: a "deploy:advise" message from the fake cloud's queue, the
image pulled from the real registry (htpasswd) by the real engine, the bundle downloaded over https
from the fake cloud, and the build reported step by step to the fake cloud's REST API.

A deployment waits 3 seconds after the start, and a redeployment also pauses before it removes the
old container, so each test runs its own agent with its own program ids and few full deployments;
pytest-xdist runs them side by side. Bundles land in /opt/quorvel/programs/<id>: every test removes
its containers, bundle directories and log positions afterwards."""
import fcntl
import glob
import io
import json
import os
import re
import shutil
import stat
import tarfile
import time
import uuid
import zipfile

import pytest

from client import (FakeChannel, FakeCloud, bundle_requests, envelope, grant, grants_answer, put_bundle, bundle_url)
from helpers import (ADD_LOG, BROKEN_IMAGE, IMAGE, PASSWORD, PASSWORD2, PROGRAMS, PROGRAMS_DIR, REGISTRY,
                     REGISTRY_IMAGE, SET_COMPLETED, SET_FAILED, USER, USER2, docker, push_own_tag, wait_until)

VERSION = "1.0.18"

RECEIVED = ("info", f"Received deployment request. Agent version is {VERSION}.")
PULLING = ("info", "Pulling down image from Quorvel's servers. This may take some time depending on their size.")
STOPPING = ("info", "Stopping existing program, if required.")
DONE = ("info", "Done.")
UNBUNDLE_FAILED = ("error", "Deployment failed. Could not perform un-bundle step successfully.")
PULL_FAILED = ("error", "Deployment failed. Could not perform image pull step successfully.")
CREATE_FAILED = ("error", "Deployment failed. Could not create the program container.")
START_FAILED = ("error", "Deployment failed. Could not start the program container.")
MARKED_FAILED = ("status", "failed")
MARKED_COMPLETED = ("status", "completed")
HARD_REALTIME_CMD = ["chrt", "-r", "99", "python", "-u", "./init.py"]
UNPARSABLE = "Got an advisory to start deployment but could not deserialize the request."


def inspect(name):
    """The engine's view of a container, or None when there is none."""
    result = docker("inspect", "--type", "container", name, check=False)
    return json.loads(result.stdout)[0] if result.returncode == 0 else None


def bundle_dir(program_id):
    return f"{PROGRAMS_DIR}/{program_id}"


def leftovers(program_id):
    """Staging or retired copies of the program's bundle, or its download, left beside its directory."""
    return glob.glob(f"{PROGRAMS_DIR}/.{program_id}.*")


def tree(path):
    """{relative path: (kind, mode bits, content or None)} of everything under path."""
    out = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode), None)
            else:
                kind = "file" if stat.S_ISREG(st.st_mode) else "other"
                with open(full, "rb") as f:
                    out[rel] = (kind, stat.S_IMODE(st.st_mode), f.read())
    return out


def snapshot(path):
    """Everything that would show a change to a directory: its inode and, per entry, inode, times and content."""
    entries = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    content = f.read()
            entries[os.path.relpath(full, path)] = (st.st_ino, st.st_mtime_ns, st.st_mode, content)
    return os.stat(path).st_ino, entries


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def make_zip(entries):
    """entries: [(name, bytes or None for a directory, options)]; options: mode, symlink, method."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        for name, data, options in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.create_system = 3
            if data is None:
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            info.compress_type = options.get("method", zipfile.ZIP_DEFLATED)
            kind = 0o120000 if options.get("symlink") else 0o100000
            info.external_attr = (kind | options.get("mode", 0o644)) << 16
            z.writestr(info, data)
    return buffer.getvalue()


def program_files(program_id, marker):
    """A bundle whose start.sh (run by the test image's default command) prints the marker and waits,
    and whose init.py (run by the hard-realtime command) does the same."""
    script = (f'echo "bundle {marker} running in $PWD"\n'
              'trap "exit 0" TERM\nsleep 86400 & wait\n').encode()
    return [
        ("start.sh", script, {"mode": 0o755}),
        ("init.py", script, {"mode": 0o700}),
        ("conf/", None, {}),
        ("conf/app.json", json.dumps({"marker": marker}).encode(), {"method": zipfile.ZIP_STORED}),
        ("d/s/f.txt", (marker * 500).encode(), {}),
        ("link", b"start.sh", {"symlink": True}),
        (f"../escape-{program_id}.txt", b"must never be written", {}),
        ("caf\u00e9.txt", "\u00fcnicode \u2713".encode(), {}),
    ]


def expected_tree(program_id, marker):
    """What the bundle directory must hold after program_files: archive modes ignored, the link a
    plain file with its text, the unsafe entry skipped."""
    mask = current_umask()
    file_mode, dir_mode = 0o666 & ~mask, 0o777 & ~mask
    out = {}
    for name, data, options in program_files(program_id, marker):
        if name.startswith(".."):
            continue
        if data is None:
            out[name.rstrip("/")] = ("dir", dir_mode, None)
        else:
            out[name] = ("file", file_mode, data)
    out["d"] = ("dir", dir_mode, None)
    out["d/s"] = ("dir", dir_mode, None)
    return out


def crc_damaged_zip(good_name, good, bad_name, bad):
    """An archive whose second (stored) entry's bytes no longer match its CRC: the first entry is
    written, the second fails while its content is copied."""
    data = bytearray(
        make_zip([(good_name, good, {"method": zipfile.ZIP_STORED}), (bad_name, bad, {"method": zipfile.ZIP_STORED})]))
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as z:
        info = z.getinfo(bad_name)
    name_len = int.from_bytes(data[info.header_offset + 26:info.header_offset + 28], "little")
    extra_len = int.from_bytes(data[info.header_offset + 28:info.header_offset + 30], "little")
    start = info.header_offset + 30 + name_len + extra_len
    data[start] ^= 0xFF
    return bytes(data)


def manifest(program_id, url, build_id, image=REGISTRY_IMAGE, user=USER, password=PASSWORD, host=REGISTRY,
             device_name="Test device", accessibility=None, name="Demo program"):
    return {
        "deviceName": device_name,
        "buildId": build_id,
        "registry": {"host": host, "username": user, "password": password},
        "program": {"id": program_id, "name": name, "bundleUrl": url, "imageName": image},
        "accessibility": accessibility if accessibility is not None else {"isVisibleOnDeviceAppScreen": False},
    }


def advisory(message_id, data):
    """A "deploy:advise" message; data is a manifest (dict) or the raw JSON text of the data member."""
    text = data if isinstance(data, str) else json.dumps(data)
    return envelope(message_id, '{"type":"deploy:advise","data":' + text + "}")


def stop_request(message_id, program_id):
    """A message handled after the deployment: stopping a program that has no container only logs."""
    return envelope(message_id, {"type": "request:stop-program", "data": {"programId": program_id}})


def read_config(path):
    """Top-level scalar keys of the agent's YAML configuration (plain, single- or double-quoted)."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith((" ", "#", "-")) or ":" not in line:
                continue
            key, _, value = line.partition(":")
            value = value.strip()
            if value.startswith('"'):
                value = json.loads(value)
            elif value.startswith("'"):
                value = value[1:-1].replace("''", "'")
            out[key.strip()] = value
    return out


def subsequence(messages, expected):
    """Whether the expected messages occur in this order among messages (others may come between)."""
    it = iter(messages)
    return all(any(m == e for m in it) for e in expected)


class Rig:
    """One agent, its view of the fake cloud, and the program ids the test deploys."""
    def __init__(self, agent):
        self.agent = agent
        self.cloud = FakeCloud(agent.agent_id)
        self.ids = []

    def new_program(self, prefix="dep"):
        program_id = f"{prefix}-{uuid.uuid4().hex[:10]}"
        self.ids.append(program_id)
        return program_id

    def programs(self, *entries, status=200):
        answer = {"status": status, "json": {"programs": list(entries)}} if status == 200 else \
            {"status": status, "body": "programs unavailable"}
        self.cloud.script("GET", PROGRAMS, answer)

    def send(self, *messages):
        self.cloud.mq_send(*({"text": m} for m in messages))

    def start(self):
        self.agent.start("start")

    def wait_ack(self, message_id, timeout=240):
        def acknowledged(state):
            if self.agent.proc.poll() is not None:
                raise AssertionError(
                    f"the agent ended ({self.agent.proc.returncode}):\n{self.agent.log_text()[-4000:]}")
            return message_id in state["acks"]

        return self.cloud.mq_wait(acknowledged, timeout=timeout)

    def trail(self, build_id):
        """The build's reports in the order the cloud received them: ("info"|"error", message) for each
        build log (its "[Agent] " prefix checked and removed) and ("status", "failed"|"completed")."""
        out = []
        for r in self.cloud.requests():
            if r["path"] not in (ADD_LOG, SET_FAILED, SET_COMPLETED):
                continue
            body = json.loads(r["body"])
            if body.get("buildId") != build_id:
                continue
            if r["path"] == ADD_LOG:
                assert list(body) == ["buildId", "buildLogType", "message"], r["body"]
                assert r["body"] == json.dumps(body, separators=(",", ":"), ensure_ascii=False), r["body"]
                assert body["message"].startswith("[Agent] "), body
                out.append((body["buildLogType"], body["message"][len("[Agent] "):]))
            else:
                assert r["body"] == json.dumps({"buildId": build_id}, separators=(",", ":")), r["body"]
                out.append(("status", r["path"].rsplit("/", 1)[1]))
        return out

    def handled_after(self, last_pipeline_line, marker_id, program_id, advisory_id="dep"):
        """The message queued after the advisory was handled and acknowledged, and the advisory was
        acknowledged only once its pipeline had ended."""
        messages = self.agent.messages()
        assert f"Attempting to stop program '{program_id}'." in messages
        assert subsequence(messages, [
            last_pipeline_line, "Sent ACK for message", f"Attempting to stop program '{program_id}'.",
            "Sent ACK for message"
        ]), messages
        assert self.cloud.mq_state()["acks"][-2:] == [advisory_id, marker_id]

    def cleanup(self):
        for program_id in self.ids:
            docker("rm", "-f", program_id, check=False)
            shutil.rmtree(bundle_dir(program_id), ignore_errors=True)
            for path in leftovers(program_id):
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)
            for path in (f"{PROGRAMS_DIR}/log_positions/{program_id}.json", f"{PROGRAMS_DIR}/escape-{program_id}.txt"):
                if os.path.exists(path):
                    os.remove(path)


@pytest.fixture
def rig(agent):
    r = Rig(agent)
    yield r
    agent.stop()  # first, so that nothing of the agent touches what is removed next
    r.cleanup()


def registry_image_cmd():
    out = docker("image", "inspect", "--format", "{{json .Config.Cmd}}", f"{REGISTRY}/{REGISTRY_IMAGE}").stdout
    return json.loads(out)


# ---- an image the engine refuses to create a container from ----------------------------------

NO_COMMAND_BASE = "qrv-test/no-command:1"


@pytest.fixture
def no_command_image():
    """A registry image with neither a command nor `chrt`: the engine refuses to create a container
    from it without a command ("No command specified"), and a hard-realtime container, whose command
    is `chrt ...`, is created but cannot start (the runtime finds no `chrt` executable).

    Each test pushes it under a tag of its own and removes the local tag, so the agent's pull is real
    and no other test's untagging can pull the image from under it."""
    with open("/tmp/qrv-test-no-command.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # tests beside this one may be making it too
        if docker("image", "inspect", NO_COMMAND_BASE, check=False).returncode != 0:
            layer = io.BytesIO()
            with tarfile.open(fileobj=layer, mode="w") as tar:
                tar.add("/bin/busybox", arcname="bin/busybox")
                for tool in ("sh", "sleep"):
                    link = tarfile.TarInfo(f"bin/{tool}")
                    link.type, link.linkname = tarfile.SYMTYPE, "busybox"
                    tar.addfile(link)
            docker("import", "-", NO_COMMAND_BASE, input=layer.getvalue())
    tag = push_own_tag(NO_COMMAND_BASE, f"apps/qrv-no-command:{uuid.uuid4().hex[:12]}")
    yield tag
    docker("rmi", f"{REGISTRY}/{tag}", check=False)


# ---- the first deployment ------------------------------------------------------------------------


def test_first_deployment_runs_the_program_and_reports_the_build(rig):
    program_id = rig.new_program()
    build_id = "build-" + program_id
    marker = "m" + uuid.uuid4().hex[:6]
    channel = FakeChannel("program-log-channel-" + program_id)
    rig.cloud.script_grants(grants_answer(grant(program_id)))
    rig.programs({"id": "someone-else", "name": "Other", "hardRealtime": True},
                 {"id": program_id, "name": "Demo", "hardRealtime": False})
    rig.agent.write_config(device_name="Old name", site="north-3")
    url = put_bundle(program_id + ".zip", make_zip(program_files(program_id, marker)))
    new_name = "Hall B, line 2 \u2013 \u00fc"
    data = manifest(
        program_id, url, build_id, device_name=new_name, name="Demo \u00e9", accessibility={
            "isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://127.0.0.1:9000/",
            "appIcon": "data:image/png;base64,AAAA", "unknown": [1, 2]
        })
    before_ns = time.time_ns()
    rig.send(advisory("dep", data), stop_request("after", "nothing-" + program_id))
    rig.start()
    rig.wait_ack("after")
    after_ns = time.time_ns()

    # The build, step by step, then completed.
    container = inspect(program_id)
    assert container is not None, rig.agent.log_text()[-3000:]
    assert rig.trail(build_id) == [
        RECEIVED, PULLING, STOPPING, ("info", f"Starting container {container['Id']} on device."), DONE,
        MARKED_COMPLETED
    ]

    # The container as the engine reports it back.
    assert container["Name"] == "/" + program_id
    assert container["State"]["Running"] is True
    assert container["Config"]["Image"] == f"{REGISTRY}/{REGISTRY_IMAGE}"
    assert container["Config"]["Labels"] == {
        "qrv.app.isVisible": "true", "qrv.app.appUrl": "http://127.0.0.1:9000/",
        "qrv.app.appIcon": "data:image/png;base64,AAAA", "qrv.app.appName": "Demo \u00e9"
    }
    assert container["Config"]["Cmd"] == registry_image_cmd()  # not hard realtime: the image's own command
    host = container["HostConfig"]
    assert host["Binds"] == [f"{PROGRAMS_DIR}/{program_id}:/usr/src/app:rw"]
    assert host["NetworkMode"] == "host"
    assert host["RestartPolicy"] == {"Name": "always", "MaximumRetryCount": 0}
    assert host["Privileged"] is True
    # The program runs from the unpacked bundle.
    wait_until(lambda: f"bundle {marker} running in /usr/src/app".encode() in docker("logs", program_id).stdout,
               what="the bundle's start.sh to print its marker")

    # The bundle's files and modes: archive modes ignored, a link entry a plain file, no escape.
    assert tree(bundle_dir(program_id)) == expected_tree(program_id, marker)
    assert stat.S_IMODE(os.stat(bundle_dir(program_id)).st_mode) == 0o777 & ~current_umask()
    assert not os.path.exists(f"{PROGRAMS_DIR}/escape-{program_id}.txt")
    assert leftovers(program_id) == []
    # The download carried nothing of the agent's own credentials.
    downloads = bundle_requests(program_id + ".zip")
    assert len(downloads) == 1 and downloads[0]["method"] == "GET"
    assert not [h for h in downloads[0]["headers"] if h[0].lower().startswith("agent")]

    # The device name is rewritten; every other key stays.
    config = read_config(rig.agent.config_path)
    assert config == {
        "agent_id": rig.agent.agent_id, "agent_secret": "secret-" + rig.agent.agent_id, "http_port": "0",
        "site": "north-3", "device_name": new_name
    }

    # The local log: the pipeline's steps in order, the bundle and pull lines, no removal pause.
    messages = rig.agent.messages()
    assert subsequence(messages, [
        "Parsing manifest as part of advisory to start deployment.", "Accessibility set: true",
        "Fetching new program channels.", "Starting to process deployment manifest",
        f"Attempting to remove container {program_id}.", f"No container with name {program_id} found.",
        f"Setting bind path to {PROGRAMS_DIR}/{program_id}:/usr/src/app:rw", "Container started successfully.",
        "Informed cloud of build log message: Done.", "Informed cloud of build deployment completion."
    ]), messages
    assert subsequence(messages, [
        f"About to process bundle file for program {program_id}",
        f"Bundle downloaded successfully for program {program_id}",
        f"Preparing bundle directory at '{PROGRAMS_DIR}/{program_id}'",
        f"Starting file extraction to '{PROGRAMS_DIR}/{program_id}' for program {program_id}",
        f"Extracting file: '{PROGRAMS_DIR}/{program_id}/start.sh' for program {program_id}",
        f"Creating directory: '{PROGRAMS_DIR}/{program_id}/conf/' for program {program_id}",
        f"Extracting file: '{PROGRAMS_DIR}/{program_id}/d/s/f.txt' for program {program_id}",
        f"Skipping potentially unsafe or invalid path in zip: '../escape-{program_id}.txt' for program {program_id}",
        f"File extraction complete for program {program_id}"
    ]), messages
    assert subsequence(
        messages,
        [f"Attempting to pull image: {REGISTRY_IMAGE}", f"Successfully pulled image: {REGISTRY_IMAGE}"]), messages
    assert not [m for m in messages if m.startswith("Mandatory sleep") or m == "Hard realtime enabled."]
    assert not [m for m in messages if PASSWORD in m]
    rig.handled_after("Informed cloud of build deployment completion.", "after", "nothing-" + program_id)

    # The "Deployed" line on the program's log channel.
    body = f"########### Deployment ID {build_id} Deployed #############"

    def deployed(state):
        return [
            f["record"] for c in state["connections"] for f in c["received"]
            if f["kind"] == "text" and (f.get("record") or {}).get("body") == body
        ]

    records = deployed(channel.wait(deployed, what="the Deployed line"))
    assert len(records) == 1
    assert before_ns <= records[0]["createdAt"] <= after_ns


# ---- hard realtime from the program list -------------------------------------------------------

# (program list entries for the program id, in the cloud's order, with others between; hard realtime?)
REALTIME_ROWS = {
    "first true, last false": ([True, False], False),
    "first false, last true": ([False, True], True),
    "no entry": ([], False),
}


@pytest.mark.parametrize("row", list(REALTIME_ROWS))
def test_hard_realtime_follows_the_last_matching_program_entry(rig, row):
    flags, realtime = REALTIME_ROWS[row]
    program_id = rig.new_program()
    build_id = "build-" + program_id
    entries = [{"id": "other-" + program_id, "name": "Other", "hardRealtime": not realtime}]
    for flag in flags:
        entries += [{"id": program_id, "name": "Demo", "hardRealtime": flag},
                    {"id": program_id + "-x", "name": "Prefix", "hardRealtime": not realtime}]
    rig.programs(*entries)
    # Grants the cloud cannot give: the deployment goes on without the channel.
    rig.cloud.script_grants({"status": 500, "body": "grants down"})
    url = put_bundle(program_id + ".zip", make_zip(program_files(program_id, "rt")))
    rig.send(advisory("dep", manifest(program_id, url, build_id)), stop_request("after", "none-" + program_id))
    rig.start()
    rig.wait_ack("after")

    container = inspect(program_id)
    assert container is not None, rig.agent.log_text()[-3000:]
    assert rig.trail(build_id)[-2:] == [DONE, MARKED_COMPLETED]
    assert container["Config"]["Cmd"] == (HARD_REALTIME_CMD if realtime else registry_image_cmd())
    assert container["HostConfig"]["Privileged"] is True
    assert container["Config"]["Labels"] == {
        "qrv.app.isVisible": "false", "qrv.app.appUrl": "none", "qrv.app.appIcon": "none",
        "qrv.app.appName": "Demo program"
    }
    messages = rig.agent.messages()
    assert ("Hard realtime enabled." in messages) == realtime
    assert any(
        m.startswith("Could not fetch new program channels, going on with the deployment: ")
        for m in rig.agent.messages("WARN")), messages
    rig.handled_after("Informed cloud of build deployment completion.", "after", "none-" + program_id)


# ---- redeployment ------------------------------------------------------------------------------


def test_redeployment_replaces_the_container_only_once_the_new_bundle_and_image_are_ready(rig):
    program_id = rig.new_program()
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    first = make_zip(program_files(program_id, "v1") + [("only-in-v1.txt", b"old", {})])
    second = make_zip(program_files(program_id, "v2"))
    url1 = put_bundle(program_id + "-1.zip", first)
    url2 = put_bundle(program_id + "-2.zip", second)
    rig.send(advisory("dep", manifest(program_id, url1, "b1-" + program_id)))
    rig.start()
    rig.wait_ack("dep")
    old = inspect(program_id)
    assert old is not None and old["State"]["Running"], rig.agent.log_text()[-3000:]
    old_tree = tree(bundle_dir(program_id))
    assert old_tree["only-in-v1.txt"][2] == b"old"

    # The second account's credentials encode with '+' and '/' in base64.
    rig.send(advisory("dep2", manifest(program_id, url2, "b2-" + program_id, user=USER2, password=PASSWORD2)),
             stop_request("after", "none-" + program_id))
    rig.agent.wait_for_line("Mandatory sleep of 8 seconds", timeout=240)
    # During the removal pause the old program still runs on its own files; the new ones wait aside
    # (the quick file checks first: the pause lasts 8 seconds).
    during = tree(bundle_dir(program_id))
    staged = leftovers(program_id)
    staged_tree = tree(staged[0]) if len(staged) == 1 else None
    still_running = inspect(program_id)
    assert f"Successfully removed container {program_id}." not in rig.agent.messages()
    assert during == old_tree
    assert len(staged) == 1 and re.fullmatch(rf"\.{re.escape(program_id)}\.staging-[0-9a-z]{{10}}",
                                             os.path.basename(staged[0])), staged
    assert staged_tree == expected_tree(program_id, "v2")
    assert still_running["Id"] == old["Id"] and still_running["State"]["Running"]

    rig.wait_ack("after")
    new = inspect(program_id)
    assert new is not None and new["State"]["Running"], rig.agent.log_text()[-3000:]
    assert new["Id"] != old["Id"]
    assert docker("inspect", "--type", "container", old["Id"], check=False).returncode != 0
    assert tree(bundle_dir(program_id)) == expected_tree(program_id, "v2")
    assert leftovers(program_id) == []
    wait_until(lambda: b"bundle v2 running" in docker("logs", program_id).stdout, what="the new program's output")
    assert rig.trail("b2-" + program_id) == [
        RECEIVED, PULLING, STOPPING, ("info", f"Starting container {new['Id']} on device."), DONE, MARKED_COMPLETED
    ]
    second_run = rig.agent.messages()
    second_run = second_run[second_run.index("Sent ACK for message") + 1:]
    assert subsequence(second_run, [
        f"Attempting to remove container {program_id}.", f"Container with name {program_id} exists, starting removal.",
        "Mandatory sleep of 8 seconds", f"Successfully removed container {program_id}.",
        f"Setting bind path to {PROGRAMS_DIR}/{program_id}:/usr/src/app:rw", "Container started successfully."
    ]), second_run
    assert not [m for m in rig.agent.messages() if PASSWORD2 in m]
    rig.handled_after("Informed cloud of build deployment completion.", "after", "none-" + program_id, "dep2")


def previous_program(program_id):
    """A program as an earlier deployment left it: its bundle directory and its running container
    with the directory mounted. Returns the container as the engine reports it."""
    os.makedirs(f"{bundle_dir(program_id)}/data", exist_ok=True)
    files = {
        "start.sh": b'echo "previous program"\ntrap "exit 0" TERM\nsleep 86400 & wait\n', "a.txt": b"previous a",
        "data/state.db": b"\x00\x01previous state"
    }
    for name, content in files.items():
        with open(f"{bundle_dir(program_id)}/{name}", "wb") as f:
            f.write(content)
    docker("run", "-d", "--name", program_id, "--restart", "always", "--network", "host", "-v",
           f"{bundle_dir(program_id)}:/usr/src/app:rw", IMAGE)
    wait_until(lambda: b"previous program" in docker("logs", program_id).stdout, what="the previous program to run")
    return inspect(program_id)


# (bundle: "damaged mid-way" | "missing" | "good"; image credentials good?; the failure build log;
#  a local line that must appear, "{id}" and "{url}" filled in)
REDEPLOY_FAILURE_ROWS = {
    "bundle damaged mid-way": ("damaged mid-way", True, UNBUNDLE_FAILED,
                               "Failed to copy content to file '" + PROGRAMS_DIR + "/{id}/b.txt': "),
    "bundle missing": ("missing", True, UNBUNDLE_FAILED, "Failed to download ZIP: {url} returned status 404"),
    "image pull refused": ("good", False, PULL_FAILED,
                           f"Failed to pull image: {REGISTRY_IMAGE}. Server responded with status code "),
}


@pytest.mark.parametrize("row", list(REDEPLOY_FAILURE_ROWS))
def test_failed_redeployment_leaves_the_previous_program_and_its_bundle_as_they_were(rig, row):
    bundle, credentials_ok, failure, line = REDEPLOY_FAILURE_ROWS[row]
    program_id = rig.new_program()
    build_id = "build-" + program_id
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    before = previous_program(program_id)
    files_before = snapshot(bundle_dir(program_id))
    name = program_id + ".zip"
    if bundle == "damaged mid-way":
        # a.txt is written (into the staging directory), then b.txt fails its CRC check.
        url = put_bundle(name, crc_damaged_zip("a.txt", b"new a" * 100, "b.txt", b"new b" * 100))
    elif bundle == "good":
        url = put_bundle(name, make_zip(program_files(program_id, "new")))
    else:
        url = bundle_url(name)
    data = manifest(program_id, url, build_id, password=PASSWORD if credentials_ok else "wrong-password")
    rig.send(advisory("dep", data), stop_request("after", "none-" + program_id))
    rig.start()
    rig.wait_ack("after")

    messages = rig.agent.messages()
    expected_line = line.format(id=program_id, url=url)
    assert any(m.startswith(expected_line) for m in rig.agent.messages("ERROR")), messages
    assert rig.trail(build_id) == [RECEIVED, PULLING, failure, MARKED_FAILED]
    after = inspect(program_id)
    assert after["Id"] == before["Id"]
    assert after["State"]["Running"] and after["State"]["StartedAt"] == before["State"]["StartedAt"]
    assert after["RestartCount"] == before["RestartCount"]
    assert snapshot(bundle_dir(program_id)) == files_before
    assert leftovers(program_id) == []
    assert f"Attempting to remove container {program_id}." not in messages
    rig.handled_after("Informed cloud of build deployment failure.", "after", "none-" + program_id)


# ---- failures of a first deployment --------------------------------------------------------------


class Row:
    """One failure of a deployment: how the manifest, bundle, image and program list are set up, and
    what the agent must report."""
    def __init__(self, trail, errors, bundle="good", image=REGISTRY_IMAGE, password=PASSWORD, programs=200,
                 realtime=False, data=None, container=None, unpacked=False, pulled=None, detail=None):
        self.trail = trail  # build reports, in order
        self.errors = errors  # beginnings of local ERROR lines, "{id}" and "{url}" filled in
        self.detail = detail  # what the first of those lines must also say (the engine's reason)
        self.bundle = bundle  # good | missing | noise | cut | http
        self.image = image  # image name, or "no-command" for the image of no_command_image
        self.password = password
        self.programs = programs  # status of the program list
        self.realtime = realtime
        self.data = data  # raw text of the data member, "{manifest}" replaced by a good one
        self.container = container  # the container's state afterwards, or None for none
        self.unpacked = unpacked  # whether the bundle directory holds the new bundle afterwards
        self.pulled = pulled  # whether the pull ran to success (None: not looked at)


DUPLICATE_IN_RECORD = ('{"deviceName":"d","buildId":"{build}","registry":{"host":"localhost:5000","username":"u",'
                       '"password":"p"},"program":{"id":"{id}","name":"n","bundleUrl":"{url}","imageName":"x",'
                       '"name":"n2"},"accessibility":{"isVisibleOnDeviceAppScreen":false}}')

FAILURE_ROWS = {
    "bundle answers 404": Row([RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED],
                              ["Failed to download ZIP: {url} returned status 404 Not Found"], bundle="missing",
                              pulled=True),
    "bundle is not a ZIP archive": Row([RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED],
                                       ["Failed to open ZIP archive for program {id}: "], bundle="noise", pulled=True),
    # Cut inside its eighth entry: seven entries are unpacked (into the staging directory) first.
    "bundle ZIP cut short": Row([RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED],
                                ["Failed to get file at index 7 from zip for program {id}: "], bundle="cut",
                                pulled=True),
    "bundle URL is plain http": Row([RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED],
                                    ["Failed to download ZIP from {url}: "], bundle="http", pulled=True),
    "wrong registry password": Row([RECEIVED, PULLING, PULL_FAILED, MARKED_FAILED],
                                   [f"Failed to pull image: {REGISTRY_IMAGE}. Server responded with status code "],
                                   password="wrong-password", pulled=False),
    "image missing from the registry": Row(
        [RECEIVED, PULLING, PULL_FAILED, MARKED_FAILED],
        ["Failed to pull image: apps/missing-{id}:1. Server responded with status code "], image="apps/missing-{id}:1",
        pulled=False),
    "image layer damaged in the registry": Row([RECEIVED, PULLING, PULL_FAILED, MARKED_FAILED],
                                               [f"Unexpected error while pulling image {BROKEN_IMAGE}: "],
                                               image=BROKEN_IMAGE, pulled=False),
    "bundle and pull both fail": Row(
        [RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED],
        ["Failed to download ZIP: {url} returned status 404 Not Found", f"Failed to pull image: {REGISTRY_IMAGE}. "],
        bundle="missing", password="wrong-password", pulled=False),
    "create refused": Row([RECEIVED, PULLING, STOPPING, CREATE_FAILED, MARKED_FAILED], ["Failed to create container: "],
                          image="no-command", unpacked=True, pulled=True, detail="No command specified"),
    "start refused": Row(
        [RECEIVED, PULLING, STOPPING, ("info", "Starting container {cid} on device."), START_FAILED, MARKED_FAILED],
        ["Failed to start container: "], image="no-command", realtime=True, container="created", unpacked=True,
        pulled=True, detail='"chrt": executable file not found'),
    "program list unavailable": Row([], ["Could not get device programs."], programs=500),
    "manifest with a key twice in a record": Row([], [UNPARSABLE], data=DUPLICATE_IN_RECORD),
    "manifest with a null registry": Row([], [UNPARSABLE], data='{"deviceName":"d","buildId":"{build}",'
                                         '"registry":null,"program":{"id":"{id}","name":"n","bundleUrl":"{url}",'
                                         '"imageName":"x"},"accessibility":{"isVisibleOnDeviceAppScreen":false}}'),
}


@pytest.mark.parametrize("row", list(FAILURE_ROWS))
def test_each_failure_is_reported_and_the_next_message_is_handled(rig, request, row):
    spec = FAILURE_ROWS[row]
    program_id = rig.new_program()
    build_id = "build-" + program_id
    rig.agent.write_config(device_name="Old name")
    if spec.programs == 200:
        rig.programs({"id": program_id, "name": "Demo", "hardRealtime": spec.realtime})
    else:
        rig.programs(status=spec.programs)
    name = program_id + ".zip"
    if spec.bundle == "good":
        url = put_bundle(name, make_zip(program_files(program_id, "new")))
    elif spec.bundle == "noise":
        url = put_bundle(name, bytes(range(256)) * 8)
    elif spec.bundle == "cut":
        whole = make_zip(program_files(program_id, "new"))
        with zipfile.ZipFile(io.BytesIO(whole)) as z:
            last = z.infolist()[-1]
        url = put_bundle(name, whole[:last.header_offset + 10])
    elif spec.bundle == "http":
        put_bundle(name, make_zip(program_files(program_id, "new")))
        url = bundle_url(name).replace("https://", "http://", 1)
    else:
        url = bundle_url(name)
    image = spec.image.format(id=program_id)
    if image == "no-command":
        image = request.getfixturevalue("no_command_image")
    if spec.data is not None:
        data = spec.data.replace("{build}", build_id).replace("{id}", program_id).replace("{url}", url)
    else:
        data = manifest(program_id, url, build_id, image=image, password=spec.password, device_name="New name")
    rig.send(advisory("dep", data), stop_request("after", "none-" + program_id))
    rig.start()
    rig.wait_ack("after")

    messages = rig.agent.messages()
    errors = rig.agent.messages("ERROR")
    for expected in spec.errors:
        expected = expected.format(id=program_id, url=url)
        assert any(m.startswith(expected) for m in errors), (expected, messages)
    if spec.detail:
        assert spec.detail in next(m for m in errors if m.startswith(spec.errors[0])), errors
    container = inspect(program_id)
    cid = container["Id"] if container else None
    assert rig.trail(build_id) == [(kind, text.format(cid=cid)) for kind, text in spec.trail], messages
    assert (container["State"]["Status"] if container else None) == spec.container
    if container:
        assert container["Config"]["Cmd"] == HARD_REALTIME_CMD
    if spec.unpacked:
        assert tree(bundle_dir(program_id)) == expected_tree(program_id, "new")
    else:
        assert not os.path.exists(bundle_dir(program_id))
    assert leftovers(program_id) == []
    if spec.pulled is not None:
        # The bundle step and the pull run side by side: neither is cut short by the other's failure.
        assert (f"Successfully pulled image: {image}" in messages) == spec.pulled, messages
        if spec.bundle == "good":
            assert f"File extraction complete for program {program_id}" in messages
    if spec.trail:
        assert read_config(rig.agent.config_path)["device_name"] == "New name"
        last = "Informed cloud of build deployment failure."
    else:
        # Nothing began: no build reports, no download, no pull, the device name unchanged.
        assert bundle_requests(name) == []
        assert not [m for m in messages if m.startswith("Attempting to pull image")]
        assert read_config(rig.agent.config_path)["device_name"] == "Old name"
        assert ("Parsing manifest as part of advisory to start deployment." in messages) == (spec.data is None)
        last = spec.errors[0]
    rig.handled_after(last, "after", "none-" + program_id)
