# Sourced by tests/peers/start.sh: a real container engine and an authenticating registry for the tests.
# Benchmarks source it alone (bench/lib.sh): it needs QRV_TEST_DIR, and the caller's exit trap runs
# the hooks it adds to stop_hooks (set the trap before sourcing).
#
# Starts dockerd on /var/run/docker.sock (the socket the agent's log follower always uses) with its own
# data root under $QRV_TEST_DIR, unless an engine already answers there, which is then reused and left
# running. Starts a registry of its own with htpasswd auth on a free port of 127.0.0.1 (a registry found
# on some port may belong to anyone, so none is reused). Imports a busybox image and pushes it to the
# registry.
#
# Exports:
#   DOCKER_HOST                  unix:///var/run/docker.sock
#   QRV_TEST_IMAGE               a local image, present in the engine (never pulled)
#   QRV_REGISTRY                 localhost:<port> (the registry host as a deployment names it)
#   QRV_REGISTRY_IMAGE           image name under the registry prefix: apps/busybox:1
#   QRV_BROKEN_IMAGE             an image whose layer is damaged in the registry (pull fails mid-stream)
#   QRV_REGISTRY_USER / QRV_REGISTRY_PASSWORD     credentials accepted by the registry
#   QRV_REGISTRY_USER2 / QRV_REGISTRY_PASSWORD2   a second account whose credentials JSON encodes with '+' and '/'
#
# The test image: busybox with sh and friends, plus /usr/bin/python, a shell stand-in that runs
# `python -u FILE` as `sh FILE`. Working directory /usr/src/app; the default command runs
# /usr/src/app/start.sh with sh when the bundle has one, else sleeps until it is stopped (and ends
# at once on SIGTERM, so stopping takes no grace period).

peers_dir=${peers_dir:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)}
# shellcheck source=../../scripts/lib/peers.sh
source "$peers_dir/../../scripts/lib/peers.sh"
docker_sock=/var/run/docker.sock
export DOCKER_HOST=unix://$docker_sock
export DOCKER_CONFIG=$QRV_TEST_DIR/docker-cli
export QRV_TEST_IMAGE=qrv-test/busybox:2
export QRV_REGISTRY_IMAGE=apps/busybox:1
export QRV_BROKEN_IMAGE=apps/broken:1
export QRV_REGISTRY_USER=qrvtest
export QRV_REGISTRY_PASSWORD=qrv-test-password
export QRV_REGISTRY_USER2=qrvtest2
export QRV_REGISTRY_PASSWORD2='?>?>~~'

docker_dir=$QRV_TEST_DIR/docker
mkdir -p "$docker_dir" "$DOCKER_CONFIG"
docker_started_pid=""
registry_started_pid=""

# Registered before anything starts, so a peer that fails to come up does not leave the others running.
stop_docker_peers() {
  if [ -n "$registry_started_pid" ]; then
    kill "$registry_started_pid" 2>/dev/null || true
  fi
  if [ -n "$docker_started_pid" ]; then
    qrv_stop_engine "$docker_dir" "$docker_started_pid"
  fi
}
stop_hooks+=(stop_docker_peers)

# Two test runs may start at once on one machine: the first starts the engine, the other reuses it.
exec {docker_lock_fd}>/tmp/qrv-test-docker.lock
flock "$docker_lock_fd"

if ! qrv_engine_up; then
  qrv_start_engine "$docker_dir" "$QRV_TEST_DIR/dockerd.log"
  docker_started_pid=$qrv_engine_pid
fi

qrv_start_registry "$docker_dir/registry" "$QRV_TEST_DIR/registry.log" \
  "$QRV_REGISTRY_USER" "$QRV_REGISTRY_PASSWORD" "$QRV_REGISTRY_USER2" "$QRV_REGISTRY_PASSWORD2"
registry_started_pid=$qrv_registry_pid
export QRV_REGISTRY=localhost:$qrv_registry_port

qrv_make_busybox_image "$QRV_TEST_IMAGE" "$docker_dir"

# Push under the registry name, then drop the local tag so that pulls really go to the registry.
docker tag "$QRV_TEST_IMAGE" "$QRV_REGISTRY/$QRV_REGISTRY_IMAGE"
echo "$QRV_REGISTRY_PASSWORD" | docker login -u "$QRV_REGISTRY_USER" --password-stdin "$QRV_REGISTRY" >/dev/null 2>&1
docker push -q "$QRV_REGISTRY/$QRV_REGISTRY_IMAGE" >/dev/null

# An image whose layer blob is damaged in the registry's store: the engine accepts its pull and then
# reports the failure inside the progress stream.
broken_src=$docker_dir/broken-layer
mkdir -p "$broken_src"
echo "qrv broken layer" > "$broken_src/file"
tar -C "$broken_src" --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -c . | docker import - "$QRV_REGISTRY/$QRV_BROKEN_IMAGE" >/dev/null
docker push -q "$QRV_REGISTRY/$QRV_BROKEN_IMAGE" >/dev/null
docker rmi "$QRV_REGISTRY/$QRV_BROKEN_IMAGE" >/dev/null
registry_root=$docker_dir/registry/data
broken_layer=$(curl -sf -u "$QRV_REGISTRY_USER:$QRV_REGISTRY_PASSWORD" \
  -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
  "http://127.0.0.1:$qrv_registry_port/v2/${QRV_BROKEN_IMAGE%:*}/manifests/${QRV_BROKEN_IMAGE#*:}" | jq -r '.layers[0].digest' || true)
broken_hex=${broken_layer#sha256:}
if [ -n "$registry_root" ] && [ -f "$registry_root/docker/registry/v2/blobs/sha256/${broken_hex:0:2}/$broken_hex/data" ]; then
  echo "damaged" > "$registry_root/docker/registry/v2/blobs/sha256/${broken_hex:0:2}/$broken_hex/data"
fi

docker logout "$QRV_REGISTRY" >/dev/null
docker rmi "$QRV_REGISTRY/$QRV_REGISTRY_IMAGE" >/dev/null

flock -u "$docker_lock_fd"
exec {docker_lock_fd}>&-
