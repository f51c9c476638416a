#!/usr/bin/env bash
# The demo: installs what it needs, builds the agent against a local development cloud and runs it
# with everything it talks to: the container engine (started when none answers), a private registry
# holding the sample program's image, and the development cloud (devcloud/) with its console. Then it
# deploys the sample program and prints the console's and the launcher page's addresses. Ctrl-C stops
# everything it started (not an engine it found running) and removes the sample program.
#
# Usage: scripts/run-agent.sh [--check]
#   --check   start everything, wait until the sample program's tile is on the launcher page and its
#             log lines reach the cloud, then stop (exit status 0 when all of that happened).
# Settings (environment): QRV_DEMO_PORT (the cloud's port, built into the agent; default 28600),
# QRV_DEMO_CONSOLE_PORT (default 28601), QRV_DEMO_DIR (state: keys, agent configuration, logs;
# default .demo/ in the repository), QRV_DEMO_BUILD_DIR (default build-demo).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

# The engine's socket, the programs' files under /opt/quorvel and dockerd need root.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=QRV_DEMO_PORT,QRV_DEMO_CONSOLE_PORT,QRV_DEMO_DIR,QRV_DEMO_BUILD_DIR \
    "$root/scripts/run-agent.sh" "$@"
fi

scripts/install-deps.sh demo
# shellcheck source=lib/peers.sh
source scripts/lib/peers.sh

state=${QRV_DEMO_DIR:-$root/.demo}
cloud_port=${QRV_DEMO_PORT:-28600}
console_port=${QRV_DEMO_CONSOLE_PORT:-28601}
build_dir=${QRV_DEMO_BUILD_DIR:-build-demo}
program=quorvel-sample
image=demo/sample:1
mkdir -p "$state/agent/config"
chmod 700 "$state"
export DOCKER_HOST=unix://$qrv_docker_sock
export DOCKER_CONFIG=$state/docker-cli

for port in "$cloud_port" "$console_port"; do
  if ! qrv_port_free "$port"; then
    echo "Port $port is taken; choose others with QRV_DEMO_PORT / QRV_DEMO_CONSOLE_PORT." >&2
    exit 1
  fi
done

echo "Building the agent against the development cloud on https://localhost:$cloud_port ..."
BUILD_DIR=$build_dir BUILD_TARGETS="quorvel-agent quorvel-check" scripts/build.sh -DQUORVEL_BUILD_TESTS=OFF \
  -DQUORVEL_API_BASE_URL="https://localhost:$cloud_port" -DQUORVEL_MQ_ENDPOINT="wss://localhost:$cloud_port/mq"

engine_pid="" registry_pid="" devcloud_pid="" agent_pid="" deployed=0
# Set before the first peer starts: whatever came up is stopped, whatever happens next.
cleanup() {
  set +e
  # A second Ctrl-C must not cut the clean-up short.
  trap '' INT TERM
  echo
  echo "Stopping the demo ..."
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null
  if [ "$deployed" = 1 ]; then
    docker rm -f "$program" >/dev/null 2>&1
    # The agent's pull, tagged with this run's registry port: a new name each run.
    docker rmi "${registry:-}/$image" >/dev/null 2>&1
    rm -rf "/opt/quorvel/programs/$program" /opt/quorvel/programs/."$program".* \
      "/opt/quorvel/programs/log_positions/$program.json"
  fi
  [ -n "$devcloud_pid" ] && kill "$devcloud_pid" 2>/dev/null && wait "$devcloud_pid" 2>/dev/null
  [ -n "$registry_pid" ] && kill "$registry_pid" 2>/dev/null && wait "$registry_pid" 2>/dev/null
  [ -n "$engine_pid" ] && qrv_stop_engine "$state/docker" "$engine_pid"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! qrv_engine_up; then
  echo "Starting the container engine ..."
  qrv_start_engine "$state/docker" "$state/dockerd.log"
  engine_pid=$qrv_engine_pid
fi

# The registry's account: its password is made once and kept in the state folder.
[ -s "$state/registry-password" ] || (umask 077; head -c 18 /dev/urandom | base64 | tr '+/' '-_' > "$state/registry-password")
registry_password=$(cat "$state/registry-password")
qrv_start_registry "$state/registry" "$state/registry.log" demo "$registry_password"
registry_pid=$qrv_registry_pid
registry=localhost:$qrv_registry_port
echo "Registry on $registry; pushing the sample image ..."
qrv_make_busybox_image qrv-demo/busybox:1 "$state"
docker tag qrv-demo/busybox:1 "$registry/$image"
echo "$registry_password" | docker login -u demo --password-stdin "$registry" >/dev/null 2>&1
docker push -q "$registry/$image" >/dev/null
docker logout "$registry" >/dev/null
# The agent's pull is real only when the engine does not have the image under that name.
docker rmi "$registry/$image" >/dev/null

# A local CA and the cloud's certificate, made afresh (they are short-lived); the agent trusts the CA
# through SSL_CERT_FILE.
rm -rf "$state/tls"
tests/peers/make-ca.sh "$state/tls"

# The device's configuration, kept once written (edit it to try other names or ports).
config=$state/agent/config/default.yml
if [ ! -f "$config" ]; then
  http_port=8523
  qrv_port_free "$http_port" || http_port=$(qrv_free_port)
  secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  (umask 077; printf 'agent_id: "demo-device"\nagent_secret: "%s"\ndevice_name: "Demo device"\nhttp_port: %s\n' \
    "$secret" "$http_port" > "$config")
fi
agent_id=$(sed -n 's/^agent_id: *"\{0,1\}\([^"]*\)"\{0,1\} *$/\1/p' "$config")
http_port=$(sed -n 's/^http_port: *\([0-9]*\) *$/\1/p' "$config")
http_port=${http_port:-8523}
launcher=http://127.0.0.1:$http_port/
console=http://127.0.0.1:$console_port/

/usr/bin/python3 devcloud/devcloud.py --port "$cloud_port" --console-port "$console_port" \
  --cert "$state/tls/server.pem" --key "$state/tls/server.key" --agent-id "$agent_id" \
  --registry "$registry" --registry-user demo --registry-password-file "$state/registry-password" \
  --image "$image" --program-id "$program" --sample-port "$(qrv_free_port)" --launcher-url "$launcher" \
  > "$state/devcloud.log" 2>&1 &
devcloud_pid=$!
qrv_wait 30 curl -sf "${console}api/state"

(cd "$state/agent" && SSL_CERT_FILE=$state/tls/ca.pem exec "$root/$build_dir/quorvel-agent" start) \
  2> "$state/agent.log" &
agent_pid=$!

# Queued by the cloud until the agent's command link opens.
curl -sf -X POST -H 'Content-Type: application/json' -d '{}' "${console}api/deploy" >/dev/null
deployed=1

cat <<EOF

The Quorvel demo is running.
  Console (the development cloud):  $console
  Launcher page of the device:      $launcher
The console shows the device online, the sample program's build and its log lines as they arrive;
the program's tile appears on the launcher page once it is deployed.
Logs: $state/agent.log, $state/devcloud.log. Press Ctrl-C to stop everything this script started.
Look the demo device over with the device check, from another terminal:
  (cd $state/agent && SSL_CERT_FILE=$state/tls/ca.pem DOCKER_HOST=$DOCKER_HOST $root/$build_dir/quorvel-check)

EOF

if [ "$check" = 1 ]; then
  tile() { curl -sf "http://127.0.0.1:$http_port/apps" | jq -e 'any(.apps.list[]; .name == "Sample program")'; }
  shipped() {
    curl -sf "${console}api/state" | jq -e '.builds[-1].status == "completed" and .logLines > 1 and .device.online'
  }
  if qrv_wait 180 tile && qrv_wait 60 shipped; then
    echo "Check passed: the sample program is deployed, on the launcher page and shipping its log."
    exit 0
  fi
  echo "Check failed; see $state/agent.log and $state/devcloud.log" >&2
  exit 1
fi

# The agent's log in the terminal, until Ctrl-C or the agent ends.
tail -n +1 -f --pid="$agent_pid" "$state/agent.log" &
wait "$agent_pid" || true
echo "The agent ended; see $state/agent.log" >&2
exit 1
