#!/usr/bin/env bash
# A burst of messages on the command-and-control link: the agent online against the fake cloud with
# its link up, then N cheap messages ("request:program-overview": a container listing and the
# program list) queued at once. Prints, for each N, the time from the send to the last
# acknowledgement, how many links it took (the fake's queue redelivers what a dropped link left
# unacknowledged, as a real one does) and how many messages were acknowledged twice (none should be).
# Targets: 12 within 5 s and 50 within 20 s, on one link.
# Usage: bench/burst.sh [count...]   (default: 12 50; a burst that has not ended after LIMIT seconds,
#   default 300, is reported as such)
#   BUILD_DIR selects the build (default build-idle-bench, Release, loopback cloud settings);
#   AGENT_BIN runs a given agent binary instead (built for the same fake cloud port).
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443); a fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA; otherwise one is started for the run.
#   The agent meets the tests' container engine (started as the tests start it when none answers, and
#   stopped again); installs what it needs (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(12 50)
build=${BUILD_DIR:-build-idle-bench}
port=${QRV_FAKECLOUD_PORT:-28443}
limit=${LIMIT:-300}

work=$(mktemp -d /tmp/qrv-burst.XXXXXX)
pids=()
cleanup() {
  bench_stop_pids
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"
bench_peers "$work"
bench_fakecloud "$work" "$port"

# The link is up and past its first keep-alive round (the first ping answered).
link_answering() { fake "/_fake/mq/state?agent=$1" | grep -q '"pings": [1-9]'; }

for count in "${counts[@]}"; do
  id="burst-$count-$$"
  fake_post /_fake/reset "{\"agent\":\"$id\"}" >/dev/null
  fake_post /_fake/mq/config "{\"agent\":\"$id\",\"redeliver\":true}" >/dev/null
  bench_agent_config "$work/$id" "$id" bench-secret 0
  bench_start_agent "$work/$id" "$work/$id.log"
  bench_wait "the agent's link did not open" "$work/$id.log" link_answering "$id"
  /usr/bin/python3 - "$bench_port" "$id" "$count" "$limit" <<'PY'
import base64, json, os, ssl, sys, time, urllib.request
port, agent, count, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
context = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
def call(path, payload=None):
    data = None if payload is None else json.dumps(payload).encode()
    request = urllib.request.Request(f"https://localhost:{port}{path}", data=data,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, context=context, timeout=30) as answer:
        return json.loads(answer.read())
payload = base64.b64encode(b'{"type":"request:program-overview"}').decode()
ids = [f"m{i:03d}" for i in range(count)]
frames = [{"text": json.dumps({"messageId": i, "payload": payload})} for i in ids]
start = time.monotonic()
call("/_fake/mq/send", {"agent": agent, "frames": frames})
while True:
    state = call(f"/_fake/mq/state?agent={agent}")
    elapsed = time.monotonic() - start
    if set(ids) <= set(state["acks"]) or elapsed > limit:
        break
    time.sleep(0.02)
done = len(set(ids) & set(state["acks"]))
outcome = f"all acknowledged in {elapsed:.2f} s" if done == count else f"{done} acknowledged after {elapsed:.0f} s"
print(f"{count} messages: {outcome}; {len(state['connections'])} link(s), "
      f"{len(state['acks']) - len(set(state['acks']))} acknowledged twice")
PY
  kill -9 "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
done
