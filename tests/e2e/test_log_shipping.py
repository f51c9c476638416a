"""Log channels and log shipping through the real agent, real engine containers and the fake
cloud's channels over ws and wss: the records against the engine's own lines, batching, stored
positions across restarts, the keep-alive rules, frames from the cloud, odd grants, a device that
starts without a channel, and failures of the channel or the engine in the middle of a stream.

Most of these wait on the agent's timers (3-second keep-alive passes, 5-second refresh, 6-second
backtrack wait, 1-second batch timer): each test runs its own agent with its own program ids so
that pytest-xdist can run them side by side."""
import base64
import calendar
import http.client
import json
import os
import re
import socket
import subprocess
import threading
import time
import uuid

import pytest

from client import FakeChannel, FakeCloud, channel_url, envelope, grant, grants_answer
from conftest import AGENT_BIN, LINE_RE, Agent
from helpers import docker, wait_until
from relays import ENGINE_SOCKET, EngineProxy

IMAGE = os.environ.get("QRV_TEST_IMAGE", "qrv-test/busybox:2")
POSITIONS = "/opt/quorvel/programs/log_positions"
DEBUG = {"LOG_FILTER_LEVEL": "debug"}
CHANNEL_HEADERS = ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"]
PROGRAMS_PATH = "/agent/authenticated/programs"


def ns_of(text):
    """Nanoseconds since the epoch of an RFC 3339 date-time (any offset, up to 9 fraction digits)."""
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)[Tt](\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?([Zz]|[+-]\d\d:\d\d)", text)
    assert m, text
    seconds = calendar.timegm(tuple(int(m.group(i)) for i in range(1, 7)))
    fraction = int((m.group(7) or "").ljust(9, "0"))
    offset = 0
    if m.group(8) not in ("Z", "z"):
        sign = 1 if m.group(8)[0] == "+" else -1
        offset = sign * (int(m.group(8)[1:3]) * 3600 + int(m.group(8)[4:6]) * 60)
    return (seconds - offset) * 1_000_000_000 + fraction


def stored_micros(line_ns):
    """The position stored after shipping a line: its time minus 60 s, in whole microseconds."""
    return line_ns // 1000 - 60_000_000


def expected_inner(line):
    """The inner JSON text of the record for one engine line: compact, body first, UTF-8 as is."""
    return json.dumps({"body": line["body"], "createdAt": line["ns"]}, ensure_ascii=False, separators=(",", ":"))


def lower_escapes(text):
    """The case of the hex digits of \\u escapes is free; everything else must match byte for byte."""
    return re.sub(r"\\u([0-9A-Fa-f]{4})", lambda m: "\\u" + m.group(1).lower(), text)


class Program:
    """One program: a running container named by the program id, and its log channel's name."""
    def __init__(self, program_id):
        self.id = program_id
        self.channel_name = "program-log-channel-" + program_id
        self.position_path = os.path.join(POSITIONS, program_id + ".json")

    def run(self, command=("sleep", "3600")):
        docker("run", "-d", "--name", self.id, IMAGE, *command)

    def emit(self, text, stream="stdout"):
        """Writes text to the container's standard output or error, as its program would."""
        fd = 1 if stream == "stdout" else 2
        docker("exec", "-i", self.id, "sh", "-c", f"cat > /proc/1/fd/{fd}",
               input=text.encode("utf-8", "surrogateescape"))

    def engine_lines(self):
        """The container's log as the engine hands it out: [{stream, ts, body, ns}] in its order."""
        conn = http.client.HTTPConnection("engine")
        conn.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.sock.connect(ENGINE_SOCKET)
        conn.request("GET", f"/v1.41/containers/{self.id}/logs?stdout=1&stderr=1&timestamps=1")
        data = conn.getresponse().read()
        conn.close()
        lines = []
        while data:
            kind, size = data[0], int.from_bytes(data[4:8], "big")
            chunk, data = data[8:8 + size].decode("utf-8", "replace"), data[8 + size:]
            ts, _, body = chunk.partition(" ")
            lines.append(
                {"stream": {1: "stdout", 2: "stderr"}.get(kind, kind), "ts": ts, "body": body, "ns": ns_of(ts)})
        return lines

    def wait_engine_lines(self, count):
        return wait_until(self.engine_lines, timeout=30, what=f"{count} lines in the engine's log of {self.id}",
                          accept=lambda lines: len(lines) >= count)

    def position(self):
        """The stored record, or None when there is no file."""
        try:
            with open(self.position_path) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def stored(self):
        record = self.position()
        if record is None or self.id not in record["last_position"]:
            return None
        return int(record["last_position"][self.id]["timestamp"])

    def write_position(self, micros, refresh_tailing=False):
        os.makedirs(POSITIONS, exist_ok=True)
        with open(self.position_path, "w") as f:
            f.write(
                json.dumps({"last_position": {self.id: {"timestamp": str(micros)}}, "refresh_tailing": refresh_tailing},
                           separators=(",", ":")))

    def wait_position(self, micros, timeout=30):
        wait_until(lambda: self.stored() == micros, timeout=timeout,
                   what=f"stored position {micros} of {self.id} (now {self.position()})")


@pytest.fixture
def programs():
    """Factory of programs with running containers; containers and position files go afterwards."""
    made = []

    def make(command=("sleep", "3600")):
        program = Program("ship-" + uuid.uuid4().hex[:12])
        made.append(program)
        program.run(command)
        return program

    yield make
    for program in made:
        docker("rm", "-f", program.id, check=False)
        try:
            os.remove(program.position_path)
        except FileNotFoundError:
            pass


def list_programs(cloud, *programs):
    cloud.script(
        "GET", PROGRAMS_PATH, {
            "status": 200,
            "json": {"programs": [{"id": p.id, "name": "Program " + p.id, "hardRealtime": False} for p in programs]}
        })


def bodies(connection):
    return [f["record"]["body"] for f in connection["received"] if f["kind"] == "text"]


def text_frames(state):
    return [f for c in state["connections"] for f in c["received"] if f["kind"] == "text"]


def shipped_all(channel, texts, connection=None):
    """Waits until the bodies appear, in this order, among the records of the channel (on one
    connection when its index is given); returns the channel state."""
    def check(state):
        conns = state["connections"] if connection is None else state["connections"][connection:connection + 1]
        got = [b for c in conns for b in bodies(c)]
        it = iter(got)
        return all(t in it for t in texts)

    return channel.wait(check, timeout=90, what=f"records {texts!r}")


def start_agent(agent, cloud, *programs, grants=None):
    list_programs(cloud, *programs)
    if grants is not None:
        cloud.script_grants(grants_answer(*grants))
    agent.start("start", env=DEBUG)


def no_task_failed(agent):
    assert agent.proc.poll() is None, agent.log_text()[-3000:]
    failed = [m for m in agent.messages() if m.startswith("Task ") and " ended with an error" in m]
    assert not failed, failed


def raw_log_lines(agent):
    return agent.log_text().split("\n")


# ---- records, batching, positions ----------------------------------------------------------

RECORD_LINES = [
    ("stdout", "plain line\n"),
    ("stdout", "  two leading spaces and a trailing one \n"),
    ("stdout", 'quotes "q", backslash \\ and a slash /\n'),
    ("stdout", "tab\there, carriage\rreturn, controls \x01\x1f\x7f\n"),
    ("stdout", "unicode \u00e9\u00fc \u6f22\u5b57 \U0001F600\n"),
    ("stdout", "\n"),
    ("stdout", "x" * 5000 + "\n"),
    ("stderr", "error one\n"),
    ("stderr", "error two: invalid bytes \udcff\udcfe here\n"),
    ("stdout", "last line\n"),
]


def test_records_carry_the_engines_lines_byte_for_byte(agent, programs):
    program = programs()
    for stream, text in RECORD_LINES:
        program.emit(text, stream)
    engine = program.wait_engine_lines(len(RECORD_LINES))
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    url = channel_url(program.channel_name) + "?token=chan%2Fsecret-" + agent.agent_id + "&x=1"
    start_agent(agent, cloud, program, grants=[grant(program.id, url=url)])
    state = channel.wait(lambda s: len(text_frames(s)) >= len(engine), what=f"{len(engine)} records")

    # The engine's lines, in its order, both streams: invalid UTF-8 replaced, trailing line feed
    # kept, createdAt the engine's timestamp in nanoseconds.
    assert [line["body"] for line in engine
            ] == [text.encode("utf-8", "surrogateescape").decode("utf-8", "replace") for _, text in RECORD_LINES]
    frames = text_frames(state)
    assert len(frames) == len(engine)
    for frame, line in zip(frames, engine):
        assert frame["error"] is None, frame
        assert frame["record"] == {"body": line["body"], "createdAt": line["ns"]}
        assert lower_escapes(frame["inner"]) == lower_escapes(expected_inner(line))
        assert frame["data"] == '{"payload":"%s"}' % base64.b64encode(frame["inner"].encode()).decode()

    (connection,) = state["connections"]
    assert connection["scheme"] == "wss"
    assert connection["path"] == "/channels/" + program.channel_name
    assert connection["query"] == "token=chan%2Fsecret-" + agent.agent_id + "&x=1"
    assert [name for name, _ in connection["headers"]] == CHANNEL_HEADERS
    assert dict(connection["headers"])["Host"] == url.split("/")[2]

    # Each chunk is logged on one line, without its trailing line break; nothing spans two lines.
    messages = agent.messages()
    for line in engine:
        if "\r" not in line["body"]:
            assert f"Sent for batching: {line['ts']} {line['body'][:-1]}" in messages, line["ts"]
    raw = raw_log_lines(agent)
    assert all(raw[i + 1] != "" for i, line in enumerate(raw[:-1]) if "Sent for batching: " in line)
    assert "chan%2Fsecret" not in agent.log_text() and "chan/secret" not in agent.log_text()

    # The grants request: exactly these headers besides Host, in this order; no compression asked.
    request = cloud.requests("/agent/authenticated/web-socket-channels")[0]
    assert request["method"] == "GET" and request["body"] == ""
    assert [h for h in request["headers"] if h[0] != "Host"] == [["Accept", "application/json"],
                                                                 ["Agent-ID", agent.agent_id],
                                                                 ["Agent-Secret", "secret-" + agent.agent_id]]

    program.wait_position(stored_micros(engine[-1]["ns"]))
    with open(program.position_path) as f:
        assert f.read() == ('{"last_position":{"%s":{"timestamp":"%d"}},"refresh_tailing":false}' %
                            (program.id, stored_micros(engine[-1]["ns"])))
    no_task_failed(agent)


def test_150_lines_leave_as_a_batch_of_100_then_50_over_plain_ws(agent, programs):
    program = programs()
    program.emit("".join(f"line {i}\n" for i in range(1, 151)))
    engine = program.wait_engine_lines(150)
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    start_agent(agent, cloud, program, grants=[grant(program.id, plain=True)])
    state = channel.wait(lambda s: len(text_frames(s)) >= 150, what="150 records")
    agent.wait_for_line("Sent 50 logs for batching.")

    sent = [m for m in agent.messages() if m.startswith("Sent ") and m.endswith(" logs for batching.")]
    assert sent == ["Sent 100 logs for batching.", "Sent 50 logs for batching."]
    (connection,) = state["connections"]
    assert connection["scheme"] == "ws"
    assert [name for name, _ in connection["headers"]] == CHANNEL_HEADERS
    assert [f["record"] for f in connection["received"]] == [{"body": l["body"], "createdAt": l["ns"]} for l in engine]
    program.wait_position(stored_micros(engine[-1]["ns"]))
    no_task_failed(agent)


class PositionStores:
    """Counts the stores of one position file (a temporary file renamed onto it), through inotify.
    Other tests write their files into the same directory meanwhile: a thread drains the events as
    they come, so the kernel's queue never overflows."""
    IN_MOVED_TO, IN_Q_OVERFLOW = 0x80, 0x4000

    def __init__(self, path):
        import ctypes
        import select
        import struct
        libc = ctypes.CDLL(None, use_errno=True)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        name = os.path.basename(path)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        assert libc.inotify_add_watch(self.fd, os.path.dirname(path).encode(), self.IN_MOVED_TO) >= 0
        self.count, self.overflowed = 0, False
        self.stop_r, self.stop_w = os.pipe()

        def drain():
            while True:
                ready, _, _ = select.select([self.fd, self.stop_r], [], [])
                if self.stop_r in ready:
                    return
                try:
                    data = os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    continue
                i = 0
                while i < len(data):
                    _, mask, _, size = struct.unpack_from("iIII", data, i)
                    if mask & self.IN_Q_OVERFLOW:
                        self.overflowed = True
                    elif data[i + 16:i + 16 + size].rstrip(b"\0").decode() == name:
                        self.count += 1
                    i += 16 + size

        self.thread = threading.Thread(target=drain, daemon=True)
        self.thread.start()

    def read(self):
        time.sleep(0.2)  # events already queued reach the thread
        assert not self.overflowed, "the inotify queue overflowed"
        return self.count

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


def test_a_burst_stores_its_position_at_most_every_5_seconds_and_its_last_line_at_its_end(agent, programs):
    # 600 lines ending on a full batch: six batches half a second apart. The first stores its
    # position at once, the next ones within 5 seconds of it only when the burst is over.
    program = programs()
    program.emit("".join(f"burst {i}\n" for i in range(1, 601)))
    engine = program.wait_engine_lines(600)
    stores = PositionStores(program.position_path)
    try:
        cloud = FakeCloud(agent.agent_id)
        channel = FakeChannel(program.channel_name)
        start_agent(agent, cloud, program, grants=[grant(program.id, plain=True)])
        channel.wait(lambda s: len(text_frames(s)) >= 600, what="600 records")
        sent = [m for m in agent.messages() if m.startswith("Sent ") and m.endswith(" logs for batching.")]
        assert sent == ["Sent 100 logs for batching."] * 6
        # The last full batch's position is stored once the stream has been quiet for a second.
        program.wait_position(stored_micros(engine[-1]["ns"]), timeout=10)
        time.sleep(1)
        # The file is created by the follower's first load, then one store at the first batch
        # and one at the end (one more if the burst straddled a 5-second mark).
        assert 2 <= stores.read() <= 4, stores.count
        assert program.stored() == stored_micros(engine[-1]["ns"])
    finally:
        stores.close()
    no_task_failed(agent)


def test_restart_resumes_after_the_stored_position_and_ships_lines_printed_meanwhile(agent, programs):
    program = programs()
    program.emit("".join(f"first {i}\n" for i in range(1, 4)))
    program.emit("".join(f"second {i}\n" for i in range(1, 3)))
    engine = program.wait_engine_lines(5)
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    start_agent(agent, cloud, program, grants=[grant(program.id)])
    shipped_all(channel, [l["body"] for l in engine])
    # No position at the start: the whole log, and no backtracking.
    assert not [m for m in agent.messages() if m.startswith("Backtracking logs for program_id: ")]
    program.wait_position(stored_micros(engine[-1]["ns"]))
    agent.stop()

    # While the agent is down the program goes on printing.
    program.emit("while down 1\n")
    program.emit("while down 2\n", "stderr")
    engine = program.wait_engine_lines(7)
    # With the 60-second reduction a restart would send the whole short log again; a position
    # between the groups shows the filter: the third line is at or before it, the fourth after.
    boundary = -(-engine[2]["ns"] // 1000)  # rounded up to a whole microsecond
    assert engine[3]["ns"] > boundary * 1000
    program.write_position(boundary)
    connections_before = len(channel.connections())

    agent.start("start", env=DEBUG)
    agent.wait_for_line(f"Backtracking logs for program_id: {program.id} with the position timestamp: "
                        f"{boundary // 1_000_000}")
    expected = [l["body"] for l in engine[3:]]
    state = shipped_all(channel, expected, connection=connections_before)
    agent.wait_for_line(f"Sent {len(expected)} logs for batching.")
    resumed = state["connections"][connections_before]
    assert [f["record"] for f in resumed["received"]] == [{"body": l["body"], "createdAt": l["ns"]} for l in engine[3:]]
    program.wait_position(stored_micros(engine[-1]["ns"]))
    no_task_failed(agent)


# ---- keep-alive and frames from the cloud ---------------------------------------------------


def instructed(program):
    return f"Instructed to re-position the logs for program_id {program.id}"


def test_unanswered_pings_freeze_the_position_until_a_text_frame(agent, programs):
    program = programs()
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    channel.config(answer_pings=False)
    start_agent(agent, cloud, program, grants=[grant(program.id)])
    agent.wait_for_line(instructed(program), timeout=60)
    record = program.position()
    assert record["refresh_tailing"] is True and program.id not in record["last_position"]
    # Pongs from now on keep the channel, but only a Text frame lifts the freeze.
    channel.config(answer_pings=True)

    # Lines still travel, but the position stays where it was.
    program.emit("frozen 1\nfrozen 2\n")
    shipped_all(channel, ["frozen 1\n", "frozen 2\n"])
    program.emit("frozen 3\n")  # once it has travelled, the batch before it has been fully handled
    shipped_all(channel, ["frozen 3\n"])
    channel.wait(lambda s: s["connections"][0]["pongs_sent"] >= 1, what="an answered ping")
    assert program.stored() is None, program.position()
    assert program.position()["refresh_tailing"] is True

    channel.send({"text": "\x00 not a record, never read"})
    wait_until(lambda: program.position()["refresh_tailing"] is False, what="refresh_tailing false")
    program.emit("thawed\n")
    shipped_all(channel, ["thawed\n"])
    engine = program.engine_lines()
    program.wait_position(stored_micros(engine[-1]["ns"]))
    assert len(channel.connections()) == 1
    no_task_failed(agent)


def test_fourth_unanswered_pass_removes_the_channel_and_the_refresh_reopens_it(agent, programs):
    program = programs()
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    channel.config(answer_pings=False)
    start_agent(agent, cloud, program, grants=[grant(program.id)])
    program.emit("before removal\n")
    shipped_all(channel, ["before removal\n"])
    channel.wait(lambda s: s["connections"] and s["connections"][0]["pings"] >= 1, what="a first ping")
    channel.config(handshake="refuse")  # the refresh cannot reopen it until allowed
    removal = f"Channel '{program.channel_name}' failed to respond after 3 pings. Removing it."
    agent.wait_for_line(removal, timeout=60)
    first = channel.wait(lambda s: not s["connections"][0]["open"],
                         what="the first connection closed")["connections"][0]
    assert first["pings"] == 3
    assert first["end"] == "closed"  # dropped without a closing handshake
    assert agent.messages().count(instructed(program)) == 2

    # Lines printed while the channel is missing travel once it is back.
    program.emit("while missing 1\nwhile missing 2\n")
    agent.wait_for_line(lambda m: m.startswith("Sent for batching: ") and m.endswith(" while missing 2"))
    agent.wait_for_line(lambda m: m.startswith("Failed to update managed channels: WebSocket connection failed: "))
    channel.config(handshake="accept", answer_pings=True)
    state = shipped_all(channel, ["while missing 1\n", "while missing 2\n"], connection=1)
    assert state["connections"][1]["open"] and len(state["connections"]) == 2
    discovered = f"New channel with name {program.channel_name} discovered. Adding to managed list."
    messages = agent.messages()
    assert discovered in messages[messages.index(removal):]
    no_task_failed(agent)


def table_counts(agent, after, channel_name):
    """Ping counts of the channel in the tables of channels logged after raw log line `after`."""
    row = re.compile(re.escape(channel_name) + r"\W+(\d+)")
    return [
        int(m.group(1)) for line in raw_log_lines(agent)[after:] if not LINE_RE.match(line) and (m := row.search(line))
    ]


@pytest.mark.parametrize("frame", [
    {"text": "{\"anything\": true}"},
    {"binary_b64": base64.b64encode(b"\x00\x01binary").decode()},
    {"ping": 1},
], ids=["text", "binary", "ping"])
def test_a_frame_from_the_cloud_resets_the_ping_count(agent, programs, frame):
    program = programs()
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    channel.config(answer_pings=False)
    start_agent(agent, cloud, program, grants=[grant(program.id)])
    agent.wait_for_line(instructed(program), timeout=60)
    assert program.position()["refresh_tailing"] is True
    channel.send(frame)

    unsupported = f"Unsupported message type received on channel {program.channel_name}."
    if "text" in frame:
        wait_until(lambda: program.position()["refresh_tailing"] is False, what="refresh_tailing false")
    else:
        agent.wait_for_line(unsupported, timeout=30)
    seen = len(raw_log_lines(agent))
    counts = wait_until(lambda: table_counts(agent, seen, program.channel_name), what="a table of channels")
    # Without the reset the count would be 2 by now, and the next pass would remove the channel.
    assert counts[0] < 2, counts
    assert (unsupported in agent.messages()) == ("text" not in frame)
    if "ping" in frame:
        channel.wait(lambda s: s["connections"][0]["pongs_received"] >= 1, what="a pong for the cloud's ping")
    assert channel.connections()[0]["open"]
    no_task_failed(agent)


# ---- a device that starts without its channel ----------------------------------------------


@pytest.mark.parametrize("trouble", ["grants refused", "grants request dropped", "channel refused"])
def test_lines_printed_before_the_channel_opens_are_shipped_once_it_does(agent, programs, trouble):
    program = programs()
    program.emit("early 1\nearly 2\n")
    program.emit("early 3\n", "stderr")
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    list_programs(cloud, program)
    if trouble == "grants refused":
        cloud.script_grants({"status": 500, "body": "grants down"})
    elif trouble == "grants request dropped":
        cloud.script_grants({"drop": True})
    else:
        cloud.script_grants(grants_answer(grant(program.id)))
        channel.config(handshake="refuse")
    agent.start("start", env=DEBUG)

    failed = agent.wait_for_line(lambda m: m.startswith("Failed to initialize channel manager: "))
    if trouble == "channel refused":
        assert failed.startswith('Failed to initialize channel manager: WebSocketConnErr("'), failed
    else:
        assert failed == 'Failed to initialize channel manager: NoGrants("No channel grants found.")'
    assert ("ERROR", failed) in agent.lines()
    # The follower reads the lines and finds no channel: nothing is sent and the position stays.
    agent.wait_for_line(lambda m: m.startswith("Sent for batching: ") and m.endswith(" early 3"))
    program.emit("early 4\n")
    agent.wait_for_line(lambda m: m.startswith("Sent for batching: ") and m.endswith(" early 4"))
    program.emit("early 5\n")  # once it is read, the batch holding "early 4" has been handled
    agent.wait_for_line(lambda m: m.startswith("Sent for batching: ") and m.endswith(" early 5"))
    assert program.stored() is None, program.position()
    assert channel.state()["connections"] == []

    # The cloud comes round: the refresh task, which runs all the same, opens the channel.
    if trouble == "channel refused":
        channel.config(handshake="accept")
    else:
        cloud.script_grants(grants_answer(grant(program.id)))
    engine = program.wait_engine_lines(5)
    state = shipped_all(channel, [l["body"] for l in engine])
    agent.wait_for_line(f"New channel with name {program.channel_name} discovered. Adding to managed list.")
    assert [f["record"] for f in text_frames(state)] == [{"body": l["body"], "createdAt": l["ns"]} for l in engine]
    program.wait_position(stored_micros(engine[-1]["ns"]))
    # The keep-alive and reading tasks run too.
    channel.wait(lambda s: s["connections"][0]["pings"] >= 1, what="a keep-alive ping")
    channel.send({"binary_b64": "AA=="})
    agent.wait_for_line(f"Unsupported message type received on channel {program.channel_name}.")
    no_task_failed(agent)


# ---- odd grants ----------------------------------------------------------------------------


@pytest.mark.parametrize("odd_first", [False, True], ids=["odd grant last", "odd grant first"])
def test_a_grant_of_another_type_is_never_opened(agent, programs, odd_first):
    program = programs()
    other = "metrics-" + uuid.uuid4().hex[:8]
    odd = grant(other, channel_type="metrics-channel")
    good = grant(program.id)
    odd_channel, channel = FakeChannel(odd["channelName"]), FakeChannel(program.channel_name)
    cloud = FakeCloud(agent.agent_id)
    start_agent(agent, cloud, program, grants=[odd, good] if odd_first else [good, odd])

    agent.wait_for_line('Failed to initialize channel manager: UnknownWebSocketTypeReturned("metrics-channel")')
    refresh_failed = "Failed to update managed channels: Unknown type of web socket returned: metrics-channel"
    agent.wait_for_line(refresh_failed)
    assert f"New channel with name {odd['channelName']} discovered. Adding to managed list." in agent.messages()
    if odd_first:
        # The grants behind a refused one wait for a later refresh; with the odd grant staying in
        # front, they never come.
        wait_until(lambda: agent.messages().count(refresh_failed) >= 2, what="a second refresh")
        assert channel.state()["attempts"] == 0
    else:
        program.emit("through the good channel\n")
        shipped_all(channel, ["through the good channel\n"])
        channel.wait(lambda s: s["connections"][0]["pings"] >= 1, what="a keep-alive ping")
        assert len(channel.connections()) == 1
    assert odd_channel.state()["attempts"] == 0
    no_task_failed(agent)


@pytest.mark.parametrize("when", ["at start-up", "at a refresh"])
def test_two_grants_with_one_name_leave_one_channel(agent, programs, when):
    program = programs()
    earlier, later = FakeChannel(program.channel_name + "-a"), FakeChannel(program.channel_name + "-b")
    grants = [
        grant(program.id, url=channel_url(earlier.name)),
        grant(program.id, url=channel_url(later.name, plain=True))
    ]
    cloud = FakeCloud(agent.agent_id)
    list_programs(cloud, program)
    if when == "at start-up":
        cloud.script_grants(grants_answer(*grants))
    else:
        cloud.script_grants(grants_answer(), grants_answer(*grants))
    agent.start("start", env=DEBUG)
    program.emit("one channel only\n")

    if when == "at start-up":
        # Both are opened in turn; the later connection replaces the earlier, dropped without a close.
        kept, dropped = later, earlier
        dropped.wait(lambda s: s["connections"] and not s["connections"][0]["open"], what="the earlier dropped")
        assert dropped.connections()[0]["end"] == "closed"
    else:
        # The refresh opens the first and skips the second: the name is taken.
        kept, dropped = earlier, later
    shipped_all(kept, ["one channel only\n"])
    kept.wait(lambda s: s["connections"][0]["pings"] >= 2, what="two keep-alive pings")
    assert len(kept.connections()) == 1 and kept.connections()[0]["open"]
    if when == "at a refresh":
        assert dropped.state()["attempts"] == 0
    assert not [f for c in dropped.connections() for f in c["received"]]
    no_task_failed(agent)


# ---- failures in the middle of a stream ----------------------------------------------------


def break_channel_and_wait_for_reopen(channel, how="abort"):
    """Breaks the open connection; the keep-alive finds it dead and the refresh opens a new one."""
    count = len(channel.connections())
    channel.send({how: 1001 if how == "close" else 1})
    return channel.wait(lambda s: len(s["connections"]) > count and s["connections"][-1]["open"], timeout=90,
                        what="a new connection")


@pytest.mark.parametrize("how,reopen", [
    ("abort", "accept"),
    ("close", "accept"),
    ("abort", "refuse"),
    ("abort", "stall"),
])
def test_shipping_survives_a_broken_channel(agent, programs, how, reopen):
    program = programs()
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    start_agent(agent, cloud, program, grants=[grant(program.id)])
    program.emit("before 1\nbefore 2\n")
    shipped_all(channel, ["before 1\n", "before 2\n"])

    channel.config(handshake=reopen)
    channel.send({how: 1001 if how == "close" else 1})
    program.emit("during 1\n")
    program.emit("during 2\n", "stderr")
    if reopen != "accept":
        # Reopening fails at first (refused, or the handshake never answered), then works.
        agent.wait_for_line(lambda m: m.startswith("Failed to update managed channels: WebSocket connection failed: "),
                            timeout=90)
        channel.config(handshake="accept")
    state = channel.wait(lambda s: len(s["connections"]) >= 2 and s["connections"][-1]["open"], timeout=90,
                         what="a new connection")
    assert state["connections"][0]["end"] == ("closed by the fake" if how == "close" else "aborted by the fake")
    program.emit("after\n")
    shipped_all(channel, ["during 1\n", "during 2\n", "after\n"], connection=len(state["connections"]) - 1)
    no_task_failed(agent)


@pytest.fixture
def engine_proxy():
    proxy = EngineProxy()
    proxy.start()
    yield proxy
    proxy.close()


def logs_request_of(program):
    return lambda line: line.startswith("GET ") and f"/containers/{program.id}/logs?" in line


@pytest.mark.parametrize("trouble",
                         ["log stream cut", "engine gone for a while", "container stopped", "container replaced"])
def test_shipping_survives_engine_trouble_and_follows_docker_host(agent, programs, engine_proxy, trouble):
    program = programs()
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    list_programs(cloud, program)
    cloud.script_grants(grants_answer(grant(program.id)))
    agent.start("start", env={**DEBUG, "DOCKER_HOST": "unix://" + engine_proxy.path})
    program.emit("before 1\nbefore 2\n")
    shipped_all(channel, ["before 1\n", "before 2\n"])
    # The follower reads the log through the engine that DOCKER_HOST names.
    assert [r for r in engine_proxy.requests if logs_request_of(program)(r)], engine_proxy.requests
    assert [r for r in engine_proxy.requests if r.startswith("GET /") and f"/containers/{program.id}/json" in r]

    if trouble == "log stream cut":
        assert engine_proxy.cut(logs_request_of(program)) == 1
        agent.wait_for_line(lambda m: m.startswith("Error fetching logs: "))
    elif trouble == "engine gone for a while":
        engine_proxy.stop()
        agent.wait_for_line(lambda m: m.startswith("Error fetching logs: "))
        time.sleep(7)  # past one backtrack wait, so a resume meets the missing engine too
        engine_proxy.start()
    elif trouble == "container stopped":
        docker("stop", "-t", "0", program.id)
        docker("start", program.id)
    else:
        docker("rm", "-f", program.id)
        program.run()
    program.emit("after 1\n")
    program.emit("after 2\n", "stderr")
    if trouble in ("log stream cut", "container stopped", "container replaced"):
        # The follower resumes by itself after its backtrack wait; after the end of a stream, once
        # a container of the program runs again.
        shipped_all(channel, ["after 1\n", "after 2\n"])
    else:
        # A reopened channel starts a new run, which follows the program afresh.
        state = break_channel_and_wait_for_reopen(channel)
        shipped_all(channel, ["after 1\n", "after 2\n"], connection=len(state["connections"]) - 1)
    assert len([r for r in engine_proxy.requests if logs_request_of(program)(r)]) >= 2
    no_task_failed(agent)


# ---- one worker thread -----------------------------------------------------------------------


class OneWorkerAgent(Agent):
    """The agent as on a single-core device: the kernel's list of online CPUs shows one, inside a
    mount namespace of the agent's own."""
    def start(self, *args, env=None):
        online = os.path.join(self.workdir, "cpu-online")
        with open(online, "w") as f:
            f.write("0\n")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.log_file = open(self.log_path, "wb")
        script = 'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"'
        self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, online, AGENT_BIN, *args], cwd=self.workdir,
                                     env=full_env, stdout=subprocess.PIPE, stderr=self.log_file)
        return self


def one_cpu_supported():
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /dev/null /sys/devices/system/cpu/online"],
                           capture_output=True)
    return probe.returncode == 0


def test_one_worker_keeps_the_link_and_the_logs_going_through_unanswered_pings(tmp_path, programs):
    if not one_cpu_supported():
        pytest.skip("no mount namespace to show the agent a single CPU")
    agent = OneWorkerAgent(str(tmp_path), "agent-" + uuid.uuid4().hex[:12])
    agent.write_config()
    program = programs(("sh", "-c", "i=0; while :; do i=$((i+1)); echo tick $i; sleep 0.2; done"))
    cloud = FakeCloud(agent.agent_id)
    channel = FakeChannel(program.channel_name)
    channel.config(answer_pings=False)
    try:
        start_agent(agent, cloud, program, grants=[grant(program.id)])
        agent.wait_for_line("Websocket connection created successfully", timeout=60)
        first = agent.wait_for_line(instructed(program), timeout=60)
        cloud.mq_send({"text": envelope("probe", {"type": "request:nothing-to-do"})})
        cloud.mq_wait(lambda s: "probe" in s["acks"])
        agent.wait_for_line(f"Channel '{program.channel_name}' failed to respond after 3 pings. Removing it.",
                            timeout=60)
        channel.config(answer_pings=True)
        state = channel.wait(lambda s: len(s["connections"]) >= 2 and s["connections"][-1]["open"], timeout=60,
                             what="the channel reopened")
        # Lines kept flowing before the removal and flow again afterwards.
        before = len(bodies(state["connections"][-1]))
        channel.wait(lambda s: len(bodies(s["connections"][-1])) >= before + 20, timeout=60, what="twenty more lines")
        assert len(bodies(state["connections"][0])) >= 10
        # The keep-alive pauses 2 s after "Instructed ..." before its next pass begins. The pause
        # must not hold the only worker thread: the follower goes on reading lines meanwhile.
        messages = agent.messages()
        at = messages.index(first)
        during = messages[at + 1:messages.index("Pinging program channels.", at)]
        assert [m for m in during if m.startswith("Sent for batching: ")], during
        no_task_failed(agent)
    finally:
        agent.stop()
