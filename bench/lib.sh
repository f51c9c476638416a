# Shared start-up of the benchmarks, sourced after `cd` to the repository root:
#   bench_trap <function>            runs the clean-up function however the script ends (an error,
#                                    Ctrl-C, kill), every step of it even when one fails
#   bench_peers <work dir>           the tests' container engine (started when none answers), registry
#                                    and test image (tests/peers/start-docker.sh), exporting what the
#                                    tests get (DOCKER_HOST, QRV_TEST_IMAGE, QRV_REGISTRY...); a caller
#                                    that sets QRV_REGISTRY brings its own, which are used as they are;
#                                    sets image (QRV_TEST_IMAGE, else the test peers' image)
#   bench_stop_peers                 stops what bench_peers started (for the clean-up trap)
#   bench_build <build dir> <port>   builds a Release agent for the fake cloud on <port>; sets agent_bin
#   bench_floor_bin <build dir> <port> builds the floor (bench/floor.cpp) there; sets floor_bin
#   bench_fakecloud <work dir> <port> [fake cloud arguments...]  reuses the fake cloud listening on
#                                    <port> (SSL_CERT_FILE must name its CA) or starts one with the
#                                    arguments (its pid appended to the caller's pids)
#   bench_agent_bin <build dir> <port> $AGENT_BIN if set, else bench_build; sets agent_bin
#   fake <path>, fake_post <path> <json>  the fake cloud's control API (set by bench_fakecloud)
#   bench_need_channels              ends the script unless the fake cloud serves log channels
#   bench_add_program <id> <name>    a program of the device with a fresh log channel granted on the
#                                    fake cloud (appended to programs, program_list, grant_list)
#   bench_script_programs <agent id> the fake cloud answers that agent with those programs and grants
#   bench_agent_config <dir> <agent id> <secret> <http port>  writes <dir>/config/default.yml
#   bench_start_agent <dir> <log> [command...]  starts agent_bin in <dir>, through the command if one
#                                    is given, standard error into <log>; sets agent, appends to pids
#   bench_wait <message> <log> <check...>  polls the check for 30 s; else prints the message and the
#                                    end of <log> and ends the script
#   bench_link_open <agent id>, bench_channel_open <channel>  checks for bench_wait
#   bench_stop_pids                  kills and reaps the processes in pids (for the clean-up trap)
# The caller defines `pids` (an array) and its clean-up trap before calling bench_fakecloud or
# bench_peers; the clean-up removes the containers it made before bench_stop_peers.
# Also the helpers of scripts/lib/peers.sh (qrv_wait, qrv_free_port...).

# shellcheck source=../scripts/lib/peers.sh
source scripts/lib/peers.sh

bench_trap() {
  # shellcheck disable=SC2064  # the function's name is fixed now
  trap "set +e; $1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_peers() {
  if [ -z "${QRV_REGISTRY:-}" ]; then
    export QRV_TEST_DIR=$1/peers
    mkdir -p "$QRV_TEST_DIR"
    # shellcheck source=../tests/peers/start-docker.sh
    source tests/peers/start-docker.sh
  fi
  export DOCKER_HOST=${DOCKER_HOST:-unix:///var/run/docker.sock}
  # shellcheck disable=SC2034 # the image the benchmarks run, for the caller
  image=${QRV_TEST_IMAGE:-qrv-test/busybox:2}
}

bench_stop_peers() {
  if declare -F stop_docker_peers >/dev/null; then
    stop_docker_peers
    # The registry writes under the work directory, which the clean-up removes next.
    [ -z "${registry_started_pid:-}" ] || wait "$registry_started_pid" 2>/dev/null || true
  fi
}

bench_build() {
  bench_build_target "$1" "$2" quorvel-agent
  agent_bin=$PWD/$1/quorvel-agent
}

# bench_floor_bin <build dir> <port>: the floor of bench/floor.cpp (Asio and OpenSSL alone) from the
# same Release build; sets floor_bin.
bench_floor_bin() {
  bench_build_target "$1" "$2" bench_floor
  floor_bin=$PWD/$1/bench/bench_floor
}

bench_build_target() {
  local build=$1 port=$2 target=$3 build_log
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
    -DQUORVEL_API_BASE_URL=https://localhost:$port -DQUORVEL_MQ_ENDPOINT=wss://localhost:$port/mq \
    -DQUORVEL_MACHINE_ID_KEY=qrv8k2 >/dev/null 2>&1
  build_log=$(mktemp /tmp/qrv-bench-build.XXXXXX)
  cmake --build "$build" --target "$target" -j"$(nproc)" > "$build_log" 2>&1 ||
    { tail -40 "$build_log" >&2; rm -f "$build_log"; return 1; }
  rm -f "$build_log"
}

# A given binary (e.g. one with symbols, for a profiler) instead of the Release build.
bench_agent_bin() {
  if [ -n "${AGENT_BIN:-}" ]; then
    agent_bin=$AGENT_BIN
  else
    bench_build "$1" "$2"
  fi
}

bench_fakecloud() {
  local work=$1 port=$2
  shift 2
  bench_port=$port
  if curl -sk -o /dev/null "https://localhost:$port/_fake/requests?agent=bench-probe"; then
    [ -n "${SSL_CERT_FILE:-}" ] || { echo "a fake cloud runs on $port: set SSL_CERT_FILE to its CA" >&2; return 1; }
  else
    tests/peers/make-ca.sh "$work/tls" >/dev/null
    export SSL_CERT_FILE=$work/tls/ca.pem
    /usr/bin/python3 tests/fakecloud/fakecloud.py --port "$port" \
      --cert "$work/tls/server.pem" --key "$work/tls/server.key" "$@" > "$work/fakecloud.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q listening "$work/fakecloud.log" && break; sleep 0.1; done
  fi
}

fake() { curl -s --cacert "$SSL_CERT_FILE" "https://localhost:$bench_port$1"; }
fake_post() { curl -s --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' -d "$2" "https://localhost:$bench_port$1"; }

bench_need_channels() {
  fake "/_fake/channels/info" | grep -q plain_port || { echo "the fake cloud on $bench_port has no log channels" >&2; exit 1; }
}

bench_add_program() {
  programs+=("$1")
  program_list+="${program_list:+,}{\"id\":\"$1\",\"name\":\"$2\",\"hardRealtime\":false}"
  grant_list+="${grant_list:+,}{\"url\":\"wss://localhost:$bench_port/channels/program-log-channel-$1\",\"channelName\":\"program-log-channel-$1\",\"channelType\":{\"type\":\"program-log-channel\",\"programId\":\"$1\"}}"
  fake_post /_fake/channels/reset "{\"name\":\"program-log-channel-$1\"}" >/dev/null
}

bench_script_programs() {
  fake_post /_fake/script "{\"agent\":\"$1\",\"method\":\"GET\",\"path\":\"/agent/authenticated/programs\",\"answers\":[{\"status\":200,\"json\":{\"programs\":[$program_list]}}]}" >/dev/null
  fake_post /_fake/script "{\"agent\":\"$1\",\"method\":\"GET\",\"path\":\"/agent/authenticated/web-socket-channels\",\"answers\":[{\"status\":200,\"json\":[$grant_list]}]}" >/dev/null
}

bench_agent_config() {
  mkdir -p "$1/config"
  printf 'agent_id: %s\nagent_secret: %s\nhttp_port: %s\n' "$2" "$3" "$4" > "$1/config/default.yml"
}

bench_start_agent() {
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && exec "$@" "$agent_bin" start) 2> "$log" &
  agent=$!
  pids+=("$agent")
}

bench_wait() {
  local message=$1 log=$2
  shift 2
  for _ in $(seq 300); do
    "$@" && break
    sleep 0.1
  done
  "$@" || { echo "$message" >&2; tail "$log" >&2; exit 1; }
}

bench_link_open() { fake "/_fake/mq/state?agent=$1" | grep -q '"open": true'; }
bench_channel_open() { fake "/_fake/channels/state?summary=1&name=$1" | grep -q '"open": true'; }

bench_stop_pids() {
  local pid
  for pid in "${pids[@]}"; do
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
