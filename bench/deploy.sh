#!/usr/bin/env bash
# Cost of a deployment: one "deploy:advise" for a small image from the local registry and a bundle
# of about 10 MB served over https by the fake cloud; first a deployment, then a redeployment of
# the same program. For each it reports the time from the advisory's arrival (the agent's first
# line about it, "Parsing manifest ...", read off its standard error as it is written) to "Done."
# (its line once the cloud took that build log), and beside it, measured in the same run:
#   - the pull alone: `docker pull` of a fresh tag of an image whose layers the engine does not have,
#     as the agent's own pull finds it (every deployment gets an image of its own);
#   - the download and unpacking alone: curl of the same bundle from the fake cloud, then bsdtar -x;
#   - the removal pause (the agent's "Mandatory sleep of N seconds"; the engine's delete request
#     that follows it is measured from the agent's lines and counted with it) and the 3-second wait.
# The bundle step and the pull run side by side in the agent, so only the longer of the two is
# subtracted. What is left is the agent's own overhead; for reading it, the engine's create + start
# of such a container (curl on the engine socket; both a later one and the first of a freshly pulled
# image, which the engine makes dearer, as the agent meets it) and one request to the fake cloud over a fresh
# TLS connection (curl) are printed too: a deployment makes seven such requests in a row before
# "Done." (program list, channel grants, five build logs); the overhead less those, and the agent's own
# CPU time over the deployment, follow. Target: overhead at most 100 ms.
# Figures only; nothing is asserted.
# Usage: bench/deploy.sh
#   BUILD_DIR selects the build (default build-bench-d, Release, loopback cloud settings).
#   KEEP_WORK=1 keeps the work directory (with agent.log, each line prefixed with its read time).
#   QRV_FAKECLOUD_PORT is the fake cloud's port (default 28443). A fake cloud already listening
#   there is reused when SSL_CERT_FILE names its CA; otherwise one is started for the run.
#   Uses the tests' container engine and registry (tests/peers/start-docker.sh), started as the tests
#   start them and stopped again, or those QRV_REGISTRY (with QRV_REGISTRY_USER, QRV_REGISTRY_PASSWORD)
#   names; installs what it needs (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=lib.sh
source bench/lib.sh
build=${BUILD_DIR:-build-bench-d}
port=${QRV_FAKECLOUD_PORT:-28443}
programs_dir=/opt/quorvel/programs

scripts/install-deps.sh bench >&2
BUILD_DIR=$build BUILD_TYPE=Release BUILD_TARGETS=quorvel-agent scripts/build.sh -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_API_BASE_URL=https://localhost:$port -DQUORVEL_MQ_ENDPOINT=wss://localhost:$port/mq \
  -DQUORVEL_MACHINE_ID_KEY=qrv8k2 >/dev/null
agent_bin=$root/$build/quorvel-agent

run=$(head -c 5 /dev/urandom | od -An -tx1 | tr -d ' \n')
agent_id=bench-deploy-$run
program=bench-deploy-$run
repo=apps/qrv-bench-deploy
work=$(mktemp -d /tmp/qrv-deploy-bench.XXXXXX)
pids=()
tags=()
registry=""
cleanup() {
  bench_stop_pids
  docker rm -f "$program" >/dev/null 2>&1 || true
  for tag in "${tags[@]}"; do docker rmi "$registry/$repo:$tag" >/dev/null 2>&1 || true; done
  rm -rf "${programs_dir:?}/$program" "$programs_dir/.$program".* "$programs_dir/log_positions/$program.json"
  bench_stop_peers
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
bench_trap cleanup

bench_peers "$work"
registry=$QRV_REGISTRY
user=${QRV_REGISTRY_USER:-qrvtest}
password=${QRV_REGISTRY_PASSWORD:-qrv-test-password}
engine_socket=${DOCKER_HOST#unix://}
bench_fakecloud "$work" "$port"
base=https://localhost:$port
# Here a request the fake cloud fails ends the run.
fake() { curl -sf --cacert "$SSL_CERT_FILE" "$base$1"; }
fake_post() { curl -sf --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' -d "$2" "$base$1" >/dev/null; }

# One image per deployment, with a layer of its own, pushed under a reference tag and the tag the
# agent deploys; both are then dropped locally so that each pull really fetches the layers.
docker_cfg=$work/docker-cli
mkdir -p "$docker_cfg"
echo "$password" | docker --config "$docker_cfg" login -u "$user" --password-stdin "$registry" >/dev/null
make_image() {  # make_image <n>
  local rootfs=$work/rootfs$1
  mkdir -p "$rootfs/bin" "$rootfs/usr/src/app"
  cp /bin/busybox "$rootfs/bin/busybox"
  for tool in sh sleep echo cat; do ln -sf busybox "$rootfs/bin/$tool"; done
  head -c 1048576 /dev/urandom > "$rootfs/payload"  # a layer the engine cannot already hold
  tar -C "$rootfs" -c . | docker import --change 'WORKDIR /usr/src/app' \
    --change 'CMD ["sh", "-c", "trap \"exit 0\" TERM; sleep 86400 & wait"]' - "$registry/$repo:ref-$run-$1" >/dev/null
  docker tag "$registry/$repo:ref-$run-$1" "$registry/$repo:agent-$run-$1"
  tags+=("ref-$run-$1" "agent-$run-$1")
  docker --config "$docker_cfg" push -q "$registry/$repo:ref-$run-$1" >/dev/null
  docker --config "$docker_cfg" push -q "$registry/$repo:agent-$run-$1" >/dev/null
  docker rmi "$registry/$repo:ref-$run-$1" "$registry/$repo:agent-$run-$1" >/dev/null
}
make_image 1
make_image 2

# A bundle of about 10 MB: incompressible files stored, text-like files deflated.
/usr/bin/python3 - "$work/bundle.zip" <<'EOF'
import random, sys, zipfile
rng = random.Random(11)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(40):
        z.writestr(f"assets/{i % 5}/blob{i:03d}.bin", rng.randbytes(150_000), compress_type=zipfile.ZIP_STORED)
    for i in range(60):
        text = b"\n".join(b" ".join(rng.choice(words) for _ in range(12)) for _ in range(3000))
        z.writestr(f"src/mod{i % 6}/file{i:03d}.py", text, compress_type=zipfile.ZIP_DEFLATED)
EOF
bundle_bytes=$(stat -c %s "$work/bundle.zip")
curl -sf --cacert "$SSL_CERT_FILE" -X PUT --data-binary @"$work/bundle.zip" "$base/_fake/bundles/$program.zip" >/dev/null ||
  { echo "the fake cloud on $port serves no bundles (restart it)" >&2; exit 1; }
bundle_url=$base/bundles/$program.zip

fake_post /_fake/reset "{\"agent\":\"$agent_id\"}"
fake_post /_fake/script "{\"agent\":\"$agent_id\",\"method\":\"GET\",\"path\":\"/agent/authenticated/programs\",\"answers\":[{\"status\":200,\"json\":{\"programs\":[{\"id\":\"$program\",\"name\":\"Bench\",\"hardRealtime\":false}]}}]}"

# The agent's standard error, each line prefixed with the moment it was read (microseconds).
bench_agent_config "$work/agent" "$agent_id" bench-secret 0
(cd "$work/agent" && exec "$agent_bin" start) 2> >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done > "$work/agent.log") &
pids+=($!)
agent_pid=$!
link_open() { fake "/_fake/mq/state?agent=$agent_id" | jq -e '.connections | any(.open)' >/dev/null; }
bench_wait "the link never came up" "$work/agent.log" link_open
sleep 2  # let start-up settle

# at <nth> <message>: the moment of the nth line (counted over the whole log) holding the message
at() { grep -F -- "$2" "$work/agent.log" | sed -n "$1p" | cut -d' ' -f1; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f", (b - a) * 1000 }'; }
seconds() { awk -v v="$1" 'BEGIN { printf "%.3f s", v / 1000 }'; }
now() { echo "$EPOCHREALTIME"; }
# The agent's CPU time so far (user + system), in milliseconds.
agent_cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($14 + $15) * 1000 / hz }' "/proc/$agent_pid/stat"; }

reference_pull() {  # the pull alone, of a fresh tag, layers absent; then dropped again
  local start end
  start=$(now)
  docker --config "$docker_cfg" pull -q "$registry/$repo:ref-$run-$1" >/dev/null
  end=$(now)
  # The engine's first container of a freshly pulled image costs far more than later ones (it
  # prepares the image's layers then); the agent's create is such a first one.
  mkdir -p "$work/unpacked"
  engine_create_start "$1" "ref-$run-$1" first > "$work/first-create-ms"
  docker rmi "$registry/$repo:ref-$run-$1" >/dev/null
  ms "$start" "$end"
}
reference_bundle() {  # the download and unpacking alone, into a fresh directory
  local start end
  rm -rf "$work/unpacked" "$work/download.zip"
  mkdir "$work/unpacked"
  start=$(now)
  curl -sf --cacert "$SSL_CERT_FILE" -o "$work/download.zip" "$bundle_url"
  bsdtar -xf "$work/download.zip" -C "$work/unpacked"
  end=$(now)
  ms "$start" "$end"
}
engine_create_start() {  # create + start + forced delete of a container of the same kind, on the socket
  local name=bench-ref-$run-$1${3:+-$3} start end  # engine_create_start <n> [tag] [name suffix]
  local body="{\"Image\":\"$registry/$repo:${2:-agent-$run-$1}\",\"Labels\":{\"qrv.app.isVisible\":\"false\"},\"HostConfig\":{\"Binds\":[\"$work/unpacked:/usr/src/app:rw\"],\"NetworkMode\":\"host\",\"RestartPolicy\":{\"Name\":\"always\",\"MaximumRetryCount\":0},\"Privileged\":true}}"
  start=$(now)
  curl -sf --unix-socket "$engine_socket" -H 'Content-Type: application/json' -d "$body" \
    "http://engine/containers/create?name=$name" >/dev/null
  curl -sf --unix-socket "$engine_socket" -X POST "http://engine/containers/$name/start" >/dev/null
  end=$(now)
  curl -sf --unix-socket "$engine_socket" -X DELETE "http://engine/containers/$name?force=true" >/dev/null
  ms "$start" "$end"
}
cloud_request() {  # one authenticated request to the fake cloud over a fresh TLS connection
  # curl's own timing, from the connection to the end of the answer: its start-up is not the cloud's.
  curl -sf -o /dev/null -w '%{time_total}' --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' \
    -H "Agent-Id: $agent_id" -d '{"buildId":"ref","buildLogType":"info","message":"[Agent] ref"}' \
    "$base/agent/authenticated/builds/add-log" | awk '{printf "%.0f\n", $1 * 1000}'
}

deploy() {  # deploy <n> <label>
  local n=$1 label=$2 pull bundle done_count arrival done_at total pause_line pause_s removal=0 wait_ms=3000 parallel overhead
  pull=$(reference_pull "$n")
  bundle=$(reference_bundle)
  done_count=$(( $(grep -cF "Informed cloud of build log message: Done." "$work/agent.log" || true) + 1 ))
  local manifest="{\"deviceName\":\"bench\",\"buildId\":\"bench-$run-$n\",\"registry\":{\"host\":\"$registry\",\"username\":\"$user\",\"password\":\"$password\"},\"program\":{\"id\":\"$program\",\"name\":\"Bench\",\"bundleUrl\":\"$bundle_url\",\"imageName\":\"$repo:agent-$run-$n\"},\"accessibility\":{\"isVisibleOnDeviceAppScreen\":false}}"
  local payload
  payload=$(printf '{"type":"deploy:advise","data":%s}' "$manifest" | base64 -w0)
  local frame
  frame="{\"agent\":\"$agent_id\",\"frames\":[{\"text\":$(jq -Rn --arg t "{\"messageId\":\"bench-$n\",\"payload\":\"$payload\"}" '$t')}]}"
  local cpu_before cpu_used
  cpu_before=$(agent_cpu_ms)
  fake_post /_fake/mq/send "$frame"
  for _ in $(seq 1200); do
    [ "$(grep -cF "Informed cloud of build log message: Done." "$work/agent.log" || true)" -ge "$done_count" ] && break
    grep -qF "Deployment failed" "$work/agent.log" && { echo "deployment $n failed" >&2; tail -30 "$work/agent.log" >&2; exit 1; }
    sleep 0.1
  done
  cpu_used=$(( $(agent_cpu_ms) - cpu_before ))
  arrival=$(at "$n" "Parsing manifest as part of advisory to start deployment.")
  done_at=$(at "$done_count" "Informed cloud of build log message: Done.")
  [ -n "$arrival" ] && [ -n "$done_at" ] || { echo "deployment $n did not finish" >&2; tail -30 "$work/agent.log" >&2; exit 1; }
  total=$(ms "$arrival" "$done_at")
  pause_line=$(grep -F "Mandatory sleep of" "$work/agent.log" | tail -n +"$((n - 1))" | head -1 || true)
  if [ "$n" -gt 1 ] && [ -n "$pause_line" ]; then
    pause_s=$(sed -E 's/.*Mandatory sleep of ([0-9]+) seconds.*/\1/' <<<"$pause_line")
    removal=$(ms "$(cut -d' ' -f1 <<<"$pause_line")" "$(at "$((n - 1))" "Successfully removed container $program.")")
  fi
  parallel=$(( pull > bundle ? pull : bundle ))
  overhead=$(( total - parallel - removal - wait_ms ))
  local create_start first_create cloud
  create_start=$(engine_create_start "$n")
  first_create=$(cat "$work/first-create-ms")
  cloud=$(cloud_request)
  printf '%s\n' "$label"
  printf '  advisory to "Done.":            %s\n' "$(seconds "$total")"
  printf '  pull alone (docker pull):       %s\n' "$(seconds "$pull")"
  printf '  download + unpack (curl+bsdtar): %s\n' "$(seconds "$bundle")"
  if [ "$removal" -gt 0 ]; then
    printf '  removal pause + engine delete:  %s (pause %s s)\n' "$(seconds "$removal")" "$pause_s"
  fi
  printf '  fixed wait:                     %s\n' "$(seconds "$wait_ms")"
  printf '  agent overhead:                 %d ms (total - max(pull, bundle) - removal - wait)\n' "$overhead"
  printf '  for reading it: engine create + start %d ms; one cloud request (fresh TLS) %d ms, x7 in a row\n' \
    "$create_start" "$cloud"
  printf '  engine create + start, first container of a freshly pulled image (as the agent'"'"'s): %d ms\n' "$first_create"
  printf '  overhead less those:            %d ms (with the later create + start), %d ms (with the first)\n' \
    $(( overhead - create_start - 7 * cloud )) $(( overhead - first_create - 7 * cloud ))
  printf '  agent CPU time (user + system): %d ms\n' "$cpu_used"
}

echo "bundle: $((bundle_bytes / 1024)) KiB; image: $registry/$repo (busybox with a 1 MiB layer of its own)"
deploy 1 "first deployment"
deploy 2 "redeployment"
