# shellcheck shell=bash
# Sourced by the test peers (tests/peers/start-docker.sh) and the demo (scripts/run-agent.sh): a container
# engine, a private registry and the small busybox image the sample and test programs run in.

qrv_docker_sock=/var/run/docker.sock

qrv_wait() {  # qrv_wait <seconds> <command...>: until the command succeeds
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "did not come up: $*" >&2
  return 1
}

qrv_engine_up() { curl -sf --unix-socket "$qrv_docker_sock" http://engine/_ping >/dev/null 2>&1; }

qrv_free_port() {  # a port of 127.0.0.1 that nothing listens on now
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# qrv_start_engine <dir> <log>: starts dockerd on the default socket with its data under <dir>; sets
# qrv_engine_pid. Privileged containers fail with runc alone where the capability bounding set lacks
# some capabilities (containers, sandboxes): a runtime wrapper drops from the bundle's configuration
# every capability outside the set, and changes nothing where the set is full.
qrv_start_engine() {
  local dir=$1 log=$2
  mkdir -p "$dir"
  cat > "$dir/capfilter" <<'EOF'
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
  chmod +x "$dir/capfilter"
  dockerd --data-root "$dir/data" --exec-root "$dir/exec" --pidfile "$dir/dockerd.pid" \
    -H "unix://$qrv_docker_sock" --add-runtime "capfilter=$dir/capfilter" --default-runtime capfilter \
    > "$log" 2>&1 &
  qrv_engine_pid=$!
  qrv_wait 60 qrv_engine_up
}

# qrv_stop_engine <dir> <pid>: dockerd stops its containers and unmounts their file systems before it
# exits; only the mount of its network namespace stays behind.
qrv_stop_engine() {
  local dir=$1 pid=$2
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  umount "$dir/exec/netns/default" 2>/dev/null || true
}

# qrv_start_registry <dir> <log> <user> <password> [<user> <password>...]: a registry with htpasswd
# accounts on a free port of 127.0.0.1, never one that another registry may hold; sets qrv_registry_pid
# and qrv_registry_port. The engine trusts registries on 127.0.0.0/8 over plain HTTP on any port.
qrv_start_registry() {
  local dir=$1 log=$2; shift 2
  local user=$1 password=$2
  mkdir -p "$dir/data"
  : > "$dir/htpasswd"
  while [ $# -ge 2 ]; do htpasswd -Bbn "$1" "$2" >> "$dir/htpasswd"; shift 2; done
  # A port found free can be taken before the registry binds it: then try another.
  for _ in 1 2 3; do
    qrv_registry_port=$(qrv_free_port)
    cat > "$dir/config.yml" <<EOF
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/data
http:
  addr: 127.0.0.1:$qrv_registry_port
auth:
  htpasswd:
    realm: qrv
    path: $dir/htpasswd
EOF
    docker-registry serve "$dir/config.yml" > "$log" 2>&1 &
    qrv_registry_pid=$!
    for _ in $(seq 1 300); do
      curl -sf -u "$user:$password" "http://127.0.0.1:$qrv_registry_port/v2/" >/dev/null 2>&1 && return 0
      kill -0 "$qrv_registry_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$qrv_registry_pid" 2>/dev/null || true
    wait "$qrv_registry_pid" 2>/dev/null || true
  done
  echo "the registry did not come up; see $log" >&2
  return 1
}

# qrv_make_busybox_image <name> <work dir>: a busybox image made without the internet, unless the engine
# has it already. Working directory /usr/src/app; the default command runs /usr/src/app/start.sh with sh
# when the program's bundle has one, else sleeps until it is stopped (and ends at once on SIGTERM).
# /usr/bin/python is a stand-in that runs `python -u FILE` as `sh FILE`.
qrv_make_busybox_image() {
  local name=$1 rootfs=$2/rootfs tool
  docker image inspect "$name" >/dev/null 2>&1 && return 0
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
    - "$name" >/dev/null
  rm -rf "$rootfs"
}

qrv_port_free() {  # qrv_port_free <port>: nothing listens on it at 127.0.0.1
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)' "$1"
}
