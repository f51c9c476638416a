# Sourced by scripts/test.sh: starts the real peers the tests talk to and exports where they are.
# Defines stop_peers for the caller's exit trap (set it before sourcing). Needs QRV_TEST_DIR;
# QRV_FAKECLOUD_PORT (default 28443) must match the build's API base URL.

peers_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
peer_pids=()
stop_hooks=()

# Defined before any peer starts, so that the caller's exit trap stops whatever did come up.
stop_peers() {
  for hook in "${stop_hooks[@]:-}"; do [ -n "$hook" ] && $hook; done
  for pid in "${peer_pids[@]:-}"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null || true; done
}

# Test CA and a server certificate for localhost / 127.0.0.1; the agent trusts it through SSL_CERT_FILE.
"$peers_dir/make-ca.sh" "$QRV_TEST_DIR/tls"
export SSL_CERT_FILE=$QRV_TEST_DIR/tls/ca.pem
export QRV_TLS_DIR=$QRV_TEST_DIR/tls

wait_for() {  # wait_for <seconds> <command...>
  local limit=$1; shift
  for _ in $(seq 1 $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "peer did not come up: $*" >&2
  return 1
}

# The fake cloud listens where the test build's settings point (https://localhost:$QRV_FAKECLOUD_PORT).
export QRV_FAKECLOUD_PORT=${QRV_FAKECLOUD_PORT:-28443}
/usr/bin/python3 "$peers_dir/../fakecloud/fakecloud.py" --port "$QRV_FAKECLOUD_PORT" \
  --cert "$QRV_TLS_DIR/server.pem" --key "$QRV_TLS_DIR/server.key" > "$QRV_TEST_DIR/fakecloud.log" 2>&1 &
peer_pids+=($!)
wait_for 30 grep -q listening "$QRV_TEST_DIR/fakecloud.log"

for extra in "$peers_dir"/start-*.sh; do
  [ -e "$extra" ] && source "$extra"
done
