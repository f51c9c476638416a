# Shared start-up of the benchmarks, sourced after `cd` to the repository root:
#   bench_build <build dir> <port>   builds a Release agent for the fake cloud on <port>; sets agent_bin
#   bench_fakecloud <work dir> <port> reuses the fake cloud listening on <port> (SSL_CERT_FILE must
#                                    name its CA) or starts one (its pid appended to the caller's pids)
#   fake <path>, fake_post <path> <json>  the fake cloud's control API (set by bench_fakecloud)
# The caller defines `pids` (an array) and its clean-up trap before calling bench_fakecloud.

bench_build() {
  local build=$1 port=$2 build_log
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF \
    -DQUORVEL_API_BASE_URL=https://localhost:$port -DQUORVEL_MQ_ENDPOINT=wss://localhost:$port/mq \
    -DQUORVEL_MACHINE_ID_KEY=qrv8k2 >/dev/null 2>&1
  build_log=$(mktemp /tmp/qrv-bench-build.XXXXXX)
  cmake --build "$build" --target quorvel-agent -j"$(nproc)" > "$build_log" 2>&1 ||
    { tail -40 "$build_log" >&2; rm -f "$build_log"; return 1; }
  rm -f "$build_log"
  agent_bin=$PWD/$build/quorvel-agent
}

bench_fakecloud() {
  local work=$1 port=$2
  bench_port=$port
  if curl -sk -o /dev/null "https://localhost:$port/_fake/requests?agent=bench-probe"; then
    [ -n "${SSL_CERT_FILE:-}" ] || { echo "a fake cloud runs on $port: set SSL_CERT_FILE to its CA" >&2; return 1; }
  else
    tests/peers/make-ca.sh "$work/tls" >/dev/null
    export SSL_CERT_FILE=$work/tls/ca.pem
    /usr/bin/python3 tests/fakecloud/fakecloud.py --port "$port" \
      --cert "$work/tls/server.pem" --key "$work/tls/server.key" > "$work/fakecloud.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q listening "$work/fakecloud.log" && break; sleep 0.1; done
  fi
}

fake() { curl -s --cacert "$SSL_CERT_FILE" "https://localhost:$bench_port$1"; }
fake_post() { curl -s --cacert "$SSL_CERT_FILE" -H 'Content-Type: application/json' -d "$2" "https://localhost:$bench_port$1"; }
