# Sourced by tests/peers/start.sh: a real container engine and an authenticating registry for the tests.
#
# Starts dockerd on /var/run/docker.sock (the socket the agent's log follower always uses) with its own
# data root under $QRV_TEST_DIR, unless an engine already answers there, which is then reused and left
# running. Starts a registry with htpasswd auth on 127.0.0.1:5000 (likewise reused when one accepts the
# test credentials). Imports a busybox image and pushes it to the registry.
#
# Exports:
#   DOCKER_HOST                  unix:///var/run/docker.sock
#   QRV_TEST_IMAGE               a local image, present in the engine (never pulled)
#   QRV_REGISTRY                 localhost:5000 (the registry host as a deployment names it)
#   QRV_REGISTRY_IMAGE           image name under the registry prefix: apps/busybox:1
#   QRV_BROKEN_IMAGE             an image whose layer is damaged in the registry (pull fails mid-stream)
#   QRV_REGISTRY_USER / QRV_REGISTRY_PASSWORD     credentials accepted by the registry
#   QRV_REGISTRY_USER2 / QRV_REGISTRY_PASSWORD2   a second account whose credentials JSON encodes with '+' and '/'
#
# The test image: busybox with sh and friends, plus /usr/bin/python, a shell stand-in that runs
# `python -u FILE` as `sh FILE`. Working directory /usr/src/app; the default command runs
# /usr/src/app/start.sh with sh when the bundle has one, else sleeps until it is stopped (and ends
# at once on SIGTERM, so stopping takes no grace period).

docker_sock=/var/run/docker.sock
export DOCKER_HOST=unix://$docker_sock
export DOCKER_CONFIG=$QRV_TEST_DIR/docker-cli
export QRV_TEST_IMAGE=qrv-test/busybox:2
export QRV_REGISTRY=localhost:5000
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
    kill "$docker_started_pid" 2>/dev/null || true
    # dockerd stops its containers and unmounts their file systems before it exits; only the
    # mount of its network namespace stays behind.
    for _ in $(seq 1 300); do kill -0 "$docker_started_pid" 2>/dev/null || break; sleep 0.1; done
    umount "$docker_dir/exec/netns/default" 2>/dev/null || true
  fi
}
stop_hooks+=(stop_docker_peers)

engine_up() { curl -sf --unix-socket "$docker_sock" http://engine/_ping >/dev/null 2>&1; }
registry_up() {
  curl -sf -u "$QRV_REGISTRY_USER:$QRV_REGISTRY_PASSWORD" http://127.0.0.1:5000/v2/ >/dev/null 2>&1
}

# Two test runs may start at once on one machine: the first starts the peers, the other reuses them.
exec {docker_lock_fd}>/tmp/qrv-test-docker.lock
flock "$docker_lock_fd"

if ! engine_up; then
  # This sandbox's capability bounding set lacks some capabilities, so privileged containers fail
  # with runc alone. The wrapper drops from the bundle's config every capability outside the set.
  cat > "$docker_dir/capfilter" <<'EOF'
#!/bin/bash
names=(CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL CAP_SETGID CAP_SETUID
  CAP_SETPCAP CAP_LINUX_IMMUTABLE CAP_NET_BIND_SERVICE CAP_NET_BROADCAST CAP_NET_ADMIN CAP_NET_RAW CAP_IPC_LOCK
  CAP_IPC_OWNER CAP_SYS_MODULE CAP_SYS_RAWIO CAP_SYS_CHROOT CAP_SYS_PTRACE CAP_SYS_PACCT CAP_SYS_ADMIN CAP_SYS_BOOT
  CAP_SYS_NICE CAP_SYS_RESOURCE CAP_SYS_TIME CAP_SYS_TTY_CONFIG CAP_MKNOD CAP_LEASE CAP_AUDIT_WRITE
  CAP_AUDIT_CONTROL CAP_SETFCAP CAP_MAC_OVERRIDE CAP_MAC_ADMIN CAP_SYSLOG CAP_WAKE_ALARM CAP_BLOCK_SUSPEND
  CAP_AUDIT_READ CAP_PERFMON CAP_BPF CAP_CHECKPOINT_RESTORE)
bundle=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --bundle|-b) bundle=${args[i+1]} ;;
    --bundle=*) bundle=${args[i]#--bundle=} ;;
  esac
done
if [ -n "$bundle" ] && [ -f "$bundle/config.json" ]; then
  bnd=$((16#$(awk '/^CapBnd/ {print $2}' /proc/self/status)))
  allowed="["
  for ((bit = 0; bit < ${#names[@]}; bit++)); do
    (( (bnd >> bit) & 1 )) && allowed+="\"${names[bit]}\","
  done
  allowed="${allowed%,}]"
  jq --argjson allowed "$allowed" \
    'if .process.capabilities then .process.capabilities |= with_entries(.value |= ((. // []) | map(select(. as $c | $allowed | index($c))))) else . end' \
    "$bundle/config.json" > "$bundle/config.json.tmp" && mv "$bundle/config.json.tmp" "$bundle/config.json"
fi
exec runc "$@"
EOF
  chmod +x "$docker_dir/capfilter"
  dockerd --data-root "$docker_dir/data" --exec-root "$docker_dir/exec" --pidfile "$docker_dir/dockerd.pid" \
    -H "unix://$docker_sock" --add-runtime "capfilter=$docker_dir/capfilter" --default-runtime capfilter \
    > "$QRV_TEST_DIR/dockerd.log" 2>&1 &
  docker_started_pid=$!
  wait_for 60 engine_up
fi

if ! registry_up; then
  mkdir -p "$docker_dir/registry/data"
  htpasswd -Bbn "$QRV_REGISTRY_USER" "$QRV_REGISTRY_PASSWORD" > "$docker_dir/registry/htpasswd"
  htpasswd -Bbn "$QRV_REGISTRY_USER2" "$QRV_REGISTRY_PASSWORD2" >> "$docker_dir/registry/htpasswd"
  cat > "$docker_dir/registry/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $docker_dir/registry/data
http:
  addr: 127.0.0.1:5000
auth:
  htpasswd:
    realm: qrv-test
    path: $docker_dir/registry/htpasswd
EOF
  docker-registry serve "$docker_dir/registry/config.yml" > "$QRV_TEST_DIR/registry.log" 2>&1 &
  registry_started_pid=$!
  wait_for 30 registry_up
fi

if ! docker image inspect "$QRV_TEST_IMAGE" >/dev/null 2>&1; then
  rootfs=$docker_dir/rootfs
  rm -rf "$rootfs"
  mkdir -p "$rootfs/bin" "$rootfs/usr/bin" "$rootfs/usr/src/app" "$rootfs/tmp" "$rootfs/etc"
  cp /bin/busybox "$rootfs/bin/busybox"
  for tool in sh echo sleep cat ls printf env true false chrt kill ps head tail wc id mkdir rm; do
    ln -s busybox "$rootfs/bin/$tool"
  done
  printf '#!/bin/sh\n# Stand-in for python: runs "python [-u] FILE" as "sh FILE".\n[ "$1" = -u ] && shift\nexec sh "$@"\n' \
    > "$rootfs/usr/bin/python"
  chmod +x "$rootfs/usr/bin/python"
  tar -C "$rootfs" -c . | docker import \
    --change 'ENV PATH=/usr/bin:/bin' --change 'WORKDIR /usr/src/app' \
    --change 'CMD ["sh", "-c", "if [ -f /usr/src/app/start.sh ]; then exec sh /usr/src/app/start.sh; fi; trap \"exit 0\" TERM; sleep 86400 & wait"]' \
    - "$QRV_TEST_IMAGE" >/dev/null
fi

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
registry_root=$(awk '/rootdirectory:/ {print $2}' "$docker_dir/registry/config.yml" 2>/dev/null || true)
broken_layer=$(curl -sf -u "$QRV_REGISTRY_USER:$QRV_REGISTRY_PASSWORD" \
  -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
  "http://127.0.0.1:5000/v2/${QRV_BROKEN_IMAGE%:*}/manifests/${QRV_BROKEN_IMAGE#*:}" | jq -r '.layers[0].digest' || true)
broken_hex=${broken_layer#sha256:}
if [ -n "$registry_root" ] && [ -f "$registry_root/docker/registry/v2/blobs/sha256/${broken_hex:0:2}/$broken_hex/data" ]; then
  echo "damaged" > "$registry_root/docker/registry/v2/blobs/sha256/${broken_hex:0:2}/$broken_hex/data"
fi

docker logout "$QRV_REGISTRY" >/dev/null
docker rmi "$QRV_REGISTRY/$QRV_REGISTRY_IMAGE" >/dev/null

flock -u "$docker_lock_fd"
exec {docker_lock_fd}>&-
