"""Bundle downloads over a link that breaks, through the real agent: the fake cloud's bundle server
(tests/fakecloud/ext_bundles.py) cuts the connection at fixed offsets of the bundle, with and
without byte ranges, with a validator that stays or one that changes between attempts; the
deployment around it is real (engine, registry, build reports). Also: the downloaded file that a
killed agent leaves is cleared at the next start, and a signed bundle URL never reaches the log
with its query or user information. The small-disk cases are in test_faults.py (a tmpfs in a mount
namespace of the agent's own)."""
import os
import random
import uuid
import zipfile
from email.utils import formatdate

import pytest

import conftest
from client import bundle_requests, bundle_url, forget_bundle, put_bundle
from helpers import PROGRAMS_DIR
from test_deployment import (DONE, MARKED_COMPLETED, MARKED_FAILED, PULLING, RECEIVED, UNBUNDLE_FAILED, Rig, advisory,
                             bundle_dir, expected_tree, inspect, leftovers, make_zip, manifest, program_files,
                             stop_request, tree)

FILLER = 1_500_000  # stored, incompressible: the bundle is about this large
CUTS = [400_000, 900_000]


@pytest.fixture
def rig(agent):
    r = Rig(agent)
    yield r
    agent.stop()
    r.cleanup()


def big_bundle(program_id, marker):
    entries = program_files(program_id, marker) + [
        ("data/filler.bin", random.Random(marker).randbytes(FILLER), {"method": zipfile.ZIP_STORED})
    ]
    return make_zip(entries)


def big_tree(program_id, marker):
    out = expected_tree(program_id, marker)
    mask = os.umask(0)
    os.umask(mask)
    out["data"] = ("dir", 0o777 & ~mask, None)
    out["data/filler.bin"] = ("file", 0o666 & ~mask, random.Random(marker).randbytes(FILLER))
    return out


def validator(serving, name, version):
    """The validator the fake cloud gives the bundle's nth version (see ext_bundles.py)."""
    if serving.get("validator") == "etag":
        return f'"{name}-v{version}"'
    return formatdate(1_700_000_000 + version * 3600, usegmt=True)


# serving: how the fake cloud serves the bundle; ranges: the versions whose validator each request
# names in If-Range beside its Range (None: a request from the first byte); restarts: how often the
# agent takes the bundle from the first byte again; fetched(size): body bytes sent altogether.
CUT_ROWS = {
    "byte ranges and an entity tag": ({"ranges": True, "validator": "etag"}, [None, 1, 1], 0, lambda size: size),
    "byte ranges and a modification date": ({"ranges": True, "validator": "modified"}, [None, 1,
                                                                                        1], 0, lambda size: size),
    "no byte ranges": ({"validator": "etag"}, [None, None, None], 2, lambda size: CUTS[0] + CUTS[1] + size),
    # Each request finds another entity tag: a resumption is answered with the whole bundle (200),
    # which the agent takes from the first byte, and the second cut falls inside that one.
    "an entity tag that changes between attempts": ({"ranges": True, "validator": "etag",
                                                     "change": True}, [None, 1,
                                                                       2], 2, lambda size: CUTS[0] + CUTS[1] + size),
}


@pytest.mark.parametrize("row", list(CUT_ROWS))
def test_a_download_cut_mid_way_resumes_or_starts_over_and_the_deployment_completes(rig, row):
    serving, versions, restarts, fetched = CUT_ROWS[row]
    program_id = rig.new_program("cut")
    build_id = "build-" + program_id
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    data = big_bundle(program_id, "cut")
    name = program_id + ".zip"
    url = put_bundle(name, data, cut=CUTS, **serving)
    rig.send(advisory("dep", manifest(program_id, url, build_id)), stop_request("after", "none-" + program_id))
    rig.start()
    rig.wait_ack("after")

    assert rig.trail(build_id)[-2:] == [DONE, MARKED_COMPLETED], rig.agent.log_text()[-4000:]
    assert inspect(program_id)["State"]["Running"]
    assert tree(bundle_dir(program_id)) == big_tree(program_id, "cut")
    assert leftovers(program_id) == []

    requests = bundle_requests(name)
    assert len(requests) == len(versions), requests
    offsets = [None] + CUTS  # where each request starts, when it asks for a range
    for request, version, offset in zip(requests, versions, offsets):
        if version is None:
            # Nothing of the agent's own: Host alone.
            assert [k for k, _ in request["headers"]] == ["Host"], request
        else:
            assert request["headers"][1:] == [["Range", f"bytes={offset}-"],
                                              ["If-Range", validator(serving, name, version)]], request
    assert sum(r["sent"] for r in requests) == fetched(len(data))

    messages = rig.agent.messages()
    assert [m for m in messages if m.startswith("Resuming bundle download")] == [
        f"Resuming bundle download for program {program_id} at byte {offset}"
        for version, offset in zip(versions, offsets) if version is not None
    ], messages
    assert messages.count(f"Restarting bundle download for program {program_id} from the first byte") == restarts
    broke = [m for m in rig.agent.messages("WARN") if m.startswith(f"Bundle download for program {program_id} broke")]
    assert len(broke) == len(CUTS), messages
    assert f"Bundle downloaded successfully for program {program_id}" in messages


def test_a_download_file_left_by_a_killed_agent_is_cleared_at_the_next_start(rig, tmp_path, monkeypatch):
    # The agent sees a programs folder of the test's own, bound over the real one in a mount
    # namespace of its own: another agent starting beside this test would clear the real one's.
    programs = tmp_path / "programs"
    programs.mkdir()
    wrapper = tmp_path / "own-programs"
    wrapper.write_text("#!/bin/sh\nexec unshare -m --propagation private sh -c "
                       f"'mount --bind \"$0\" {PROGRAMS_DIR} && exec \"$@\"' {programs} {conftest.AGENT_BIN} \"$@\"\n")
    wrapper.chmod(0o755)
    os.makedirs(PROGRAMS_DIR, exist_ok=True)
    monkeypatch.setattr(conftest, "AGENT_BIN", str(wrapper))

    program_id = rig.new_program("killed")
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    name = program_id + ".zip"
    # Cut again a byte further on at each attempt: the download lasts through pauses of 1 to 16 s.
    url = put_bundle(name, big_bundle(program_id, "killed"), cut=[CUTS[0] + i for i in range(5)], ranges=True,
                     validator="etag")
    rig.send(advisory("dep", manifest(program_id, url, "build-" + program_id)))
    rig.start()
    # Between the break and the resumption the partial download sits beside the bundle directories.
    rig.agent.wait_for_line(lambda m: m.startswith(f"Bundle download for program {program_id} broke off at byte "),
                            timeout=120)
    rig.agent.stop()
    files = [p for p in programs.iterdir() if p.name.startswith(f".{program_id}.download-")]
    assert len(files) == 1, list(programs.iterdir())
    assert os.path.getsize(files[0]) >= CUTS[0]
    assert os.stat(files[0]).st_mode & 0o777 == 0o600

    forget_bundle(name)  # an advisory delivered again fails at once and leaves nothing
    rig.start()
    rig.agent.wait_for_line(
        f"Removed the downloaded copy '{PROGRAMS_DIR}/{files[0].name}' of an interrupted deployment.", timeout=60)
    assert not files[0].exists()


def test_a_signed_bundle_url_is_logged_without_its_query_or_user_information(rig):
    program_id = rig.new_program("signed")
    build_id = "build-" + program_id
    rig.programs({"id": program_id, "name": "Demo", "hardRealtime": False})
    name = program_id + ".zip"
    secret = "sig-" + uuid.uuid4().hex
    url = bundle_url(name).replace("https://", f"https://user:pw-{secret}@", 1) + f"?X-Signature={secret}&x=1"
    rig.send(advisory("dep", manifest(program_id, url, build_id)), stop_request("after", "none-" + program_id))
    rig.start()
    rig.wait_ack("after")

    assert rig.trail(build_id) == [RECEIVED, PULLING, UNBUNDLE_FAILED, MARKED_FAILED]
    # The query went to the server (it is what grants access), but into no log line.
    assert [r["path"] for r in bundle_requests(name)] == [f"/bundles/{name}?X-Signature={secret}&x=1"]
    assert f"Failed to download ZIP: {bundle_url(name)}?\u2026 returned status 404 Not Found" in \
        rig.agent.messages("ERROR"), rig.agent.messages()
    assert secret not in rig.agent.log_text()
