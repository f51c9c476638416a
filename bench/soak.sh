#!/usr/bin/env bash
# Soak: the agent online for a long run under steady work, its footprint reported every minute.
#   - five chatty programs (containers printing a line every 0.2 s), each shipped through its own
#     log channel, plus the deployed program (one line a second);
#   - a deployment of that program every minute (image from the registry, bundle from the fake cloud,
#     so every one after the first is a redeployment with its removal pause);
#   - the link dropped every 3 minutes (the message queue's TCP connection aborted), and one of the
#     log channels dropped every 3 minutes in turn, half-way between;
#   - the local page polled as the launcher page does it: /apps every 3 s, /state and the page's
#     files every 30 s, over keep-alive connections.
# Each minute prints: resident memory (VmRSS), open file descriptors, threads, CPU time of the
# minute (agent alone, and its child processes), deployments finished, records shipped, link
# connections, the load average, and the private anonymous part of the resident memory (RssAnon:
# VmRSS also counts code pages of the program and its libraries as they are first touched). At the end: growth of RSS, descriptors and threads after the first 10 minutes (target: at
# most 1 MB and 0 descriptors over a 60-minute run).
# With --churn, instead of that steady work, what restarts the agent's parts over and over:
#   - one program printing about 2,000 lines a second (more than shipping sends), shipped through its
#     log channel, plus the deployed program;
#   - a "request:start-program" of the chatty program every 30 s (each restarts log shipping);
#   - a cloud outage of 60 s every 10 minutes (every connection of the agent cut and refused, so it
#     goes autonomous and comes back online), half-way between deployments;
#   - a deployment every 10 minutes.
#   Each minute also prints the start requests sent and the switches to autonomous mode so far;
#   the target after minute 10 is at most 1 MB and 2 descriptors. --period SECONDS shortens the
#   10 minutes between outages and between deployments for a trial (at least 150).
# Usage: bench/soak.sh [--churn [--period SECONDS]] [minutes]   (default 60)
#   BUILD_DIR selects the build (default build-soak, Release, loopback cloud settings); AGENT_BIN
#   runs a given binary instead. QRV_FAKECLOUD_PORT is the fake cloud's port (default 28551): one
#   already listening there is reused when SSL_CERT_FILE names its CA, else one is started.
#   SOAK_OUT names the file the per-minute table is written to (default <build>/soak.txt).
#   Uses the tests' container engine, registry and test image (tests/peers/start-docker.sh), started
#   as the tests start them and stopped again, or those QRV_REGISTRY (with QRV_REGISTRY_USER,
#   QRV_REGISTRY_PASSWORD, QRV_TEST_IMAGE) names; it pushes the image under a tag of its own.
#   Installs what it needs (scripts/install-deps.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=lib.sh
source bench/lib.sh
churn=0
period=600
while [ $# -gt 0 ]; do
  case $1 in
    --churn) churn=1; shift ;;
    --period) period=$2; shift 2 ;;
    *) break ;;
  esac
done
minutes=${1:-60}
[ "$period" -ge 150 ] || { echo "--period: at least 150 s (outages fall half-way between deployments)" >&2; exit 2; }
build=${BUILD_DIR:-build-soak}
port=${QRV_FAKECLOUD_PORT:-28551}
programs_dir=/opt/quorvel/programs

scripts/install-deps.sh bench >&2
bench_agent_bin "$build" "$port"
out=${SOAK_OUT:-$build/soak.txt}
mkdir -p "$(dirname "$out")"

run=soak-$(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')
agent_id=$run-agent
deployed=$run-dep
work=$(mktemp -d /tmp/qrv-soak.XXXXXX)
pids=()
programs=()
registry=""
cleanup() {
  bench_stop_pids
  for id in "${programs[@]}"; do
    docker rm -f "$id" >/dev/null 2>&1 || true
    rm -rf "${programs_dir:?}/$id" "$programs_dir/.$id".* "$programs_dir/log_positions/$id.json"
  done
  [ -z "${registry_image:-}" ] || docker rmi "$registry/$registry_image" >/dev/null 2>&1
  # A fake cloud that outlives the run (one reused) is told to forget the outage.
  [ $churn -eq 0 ] || fake_post /_fake/faults "{\"target\":\"$agent_id\",\"mode\":null}" >/dev/null 2>&1
  bench_stop_peers
  rm -rf "$work"
}
bench_trap cleanup
bench_peers "$work"
registry=$QRV_REGISTRY
user=${QRV_REGISTRY_USER:-qrvtest}
password=${QRV_REGISTRY_PASSWORD:-qrv-test-password}
# The newest frames are enough: a long run would otherwise keep every shipped line in the fake cloud.
bench_fakecloud "$work" "$port" --keep-frames 1000
bench_need_channels

if [ $churn -eq 1 ]; then
  # 200 lines every 0.1 s; the engine keeps at most 40 MB of its log.
  chatty=$run-chatty
  bench_add_program "$chatty" "Chatty"
  docker run -d --name "$chatty" --log-opt max-size=20m --log-opt max-file=2 "$image" sh -c \
    'while :; do busybox yes "INFO churn program line with a little text to look like a log" | head -n 200; sleep 0.1; done' >/dev/null
else
  for i in 1 2 3 4 5; do
    id=$run-$i
    bench_add_program "$id" "Chatty $i"
    docker run -d --name "$id" "$image" sh -c \
      "n=0; while :; do n=\$((n + 1)); echo \"INFO chatty program $i line \$n with a little text to look like a log\"; sleep 0.2; done" >/dev/null
  done
fi
bench_add_program "$deployed" "Deployed"
bench_script_programs "$agent_id"

# The deployed image under a tag of this run's own (tests running beside untag the shared one).
registry_image=apps/qrv-soak:$run
docker_cfg=$work/docker-cli
mkdir -p "$docker_cfg"
docker tag "$image" "$registry/$registry_image"
echo "$password" | docker --config "$docker_cfg" login -u "$user" --password-stdin "$registry" >/dev/null 2>&1
docker --config "$docker_cfg" push -q "$registry/$registry_image" >/dev/null
docker rmi "$registry/$registry_image" >/dev/null

# The deployed program's bundle: a start.sh that prints a line a second.
/usr/bin/python3 - "$work/bundle.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("start.sh", 'n=0\ntrap "exit 0" TERM\nwhile :; do n=$((n + 1)); echo "deployed line $n"; sleep 1 & wait; done\n')
    for i in range(20):
        z.writestr(f"assets/file{i}.txt", ("some bundle content %d\n" % i) * 2000)
EOF
curl -sf --cacert "$SSL_CERT_FILE" -X PUT --data-binary @"$work/bundle.zip" "https://localhost:$port/_fake/bundles/$run.zip" >/dev/null
http_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

bench_agent_config "$work/agent" "$agent_id" soak-secret "$http_port"
bench_start_agent "$work/agent" "$work/agent.log"
bench_wait "the link never came up" "$work/agent.log" bench_link_open "$agent_id"

# The launcher page's polling, as a browser does it: keep-alive connections, /apps every 3 s,
# /state and the page's files every 30 s. Not in the churn soak.
if [ $churn -eq 0 ]; then
  (
    n=0
    while :; do
      if [ $((n % 10)) -eq 0 ]; then
        curl -s -o /dev/null -o /dev/null -o /dev/null -o /dev/null "http://127.0.0.1:$http_port/apps" \
          "http://127.0.0.1:$http_port/state" "http://127.0.0.1:$http_port/" "http://127.0.0.1:$http_port/bg.png" || true
      else
        curl -s -o /dev/null "http://127.0.0.1:$http_port/apps" || true
      fi
      n=$((n + 1))
      sleep 3
    done
  ) &
  pids+=($!)
fi

send_message() {  # send_message <message id> <message JSON>
  local payload text
  payload=$(printf '%s' "$2" | base64 -w0)
  text=$(jq -Rn --arg t "{\"messageId\":\"$1\",\"payload\":\"$payload\"}" '$t')
  fake_post /_fake/mq/send "{\"agent\":\"$agent_id\",\"frames\":[{\"text\":$text}]}" >/dev/null
}
deploy() {  # deploy <n>
  local data
  data="{\"deviceName\":\"Soak\",\"buildId\":\"$run-build-$1\",\"registry\":{\"host\":\"$registry\",\"username\":\"$user\",\"password\":\"$password\"},\"program\":{\"id\":\"$deployed\",\"name\":\"Deployed\",\"bundleUrl\":\"https://localhost:$port/bundles/$run.zip\",\"imageName\":\"$registry_image\"},\"accessibility\":{\"isVisibleOnDeviceAppScreen\":true,\"deviceScreenAppUrl\":\"http://127.0.0.1:9/\"}}"
  send_message "$run-$1" "{\"type\":\"deploy:advise\",\"data\":$data}"
}
start_program() {  # start_program <n>
  send_message "$run-start-$1" "{\"type\":\"request:start-program\",\"data\":{\"programId\":\"$chatty\"}}"
}
# outage on|off: every connection of the agent (REST, link, log channels) refused, the open ones cut.
outage() {
  local id
  if [ "$1" = on ]; then
    fake_post /_fake/faults "{\"target\":\"$agent_id\",\"mode\":\"down\"}" >/dev/null
    fake_post /_fake/mq/send "{\"agent\":\"$agent_id\",\"frames\":[{\"abort\":1}]}" >/dev/null
    for id in "${programs[@]}"; do
      fake_post /_fake/channels/config "{\"name\":\"program-log-channel-$id\",\"handshake\":\"refuse\",\"refuse_status\":503}" >/dev/null
      fake_post /_fake/channels/send "{\"name\":\"program-log-channel-$id\",\"frames\":[{\"abort\":1}],\"queue\":false}" >/dev/null
    done
  else
    fake_post /_fake/faults "{\"target\":\"$agent_id\",\"mode\":null}" >/dev/null
    for id in "${programs[@]}"; do
      fake_post /_fake/channels/config "{\"name\":\"program-log-channel-$id\",\"handshake\":\"accept\"}" >/dev/null
    done
  fi
}
shipped() {
  local total=0 id
  for id in "${programs[@]}"; do
    total=$((total + $(fake "/_fake/channels/state?summary=1&name=program-log-channel-$id" | jq '[.connections[].texts] | add // 0')))
  done
  echo "$total"
}
to_autonomous="Transitioning from online mode to autonomous mode."
to_online="Transitioning from autonomous mode to online mode."
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15, $16 + $17}' "/proc/$agent/stat"; }
sample() {  # rss_kb fds threads anon_kb
  echo "$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status") $(ls "/proc/$agent/fd" | wc -l) $(awk '/^Threads/ {print $2}' "/proc/$agent/status") $(awk '/^RssAnon/ {print $2}' "/proc/$agent/status")"
}

{
  echo "soak of $minutes minutes, agent $agent_bin, started $(date -u +%FT%TZ), load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  [ $churn -eq 0 ] || echo "churn: a start request every 30 s; every $period s a deployment, half-way between them an outage of 60 s"
  printf '%6s %9s %5s %7s %9s %9s %7s %9s %7s %6s %9s' minute rss_kb fds threads cpu_s cpu_kids deploys shipped links load anon_kb
  [ $churn -eq 0 ] && echo || printf ' %6s %10s\n' starts autonomous
} | tee "$out"
read -r c0 k0 < <(cpu)
start=$(date +%s)
deploys_sent=0 mq_drops=0 channel_drops=0 starts_due=0 starts_sent=0 outages=0 outage_until=-1
deploy_every=$((churn ? period : 60))
for minute in $(seq 1 "$minutes"); do
  while :; do
    now=$(date +%s); elapsed=$((now - start))
    [ "$elapsed" -ge $((minute * 60)) ] && break
    kill -0 "$agent" 2>/dev/null || { echo "the agent ended" >&2; tail -40 "$work/agent.log" >&2; exit 1; }
    if [ "$elapsed" -ge $((deploys_sent * deploy_every + 5)) ]; then
      deploys_sent=$((deploys_sent + 1))
      deploy "$deploys_sent"
    fi
    if [ $churn -eq 1 ]; then
      # The outage begins half-way between deployments; no start request while it lasts.
      if [ "$outage_until" -lt 0 ] && [ "$elapsed" -ge $((outages * period + period / 2)) ]; then
        outages=$((outages + 1))
        outage_until=$((elapsed + 60))
        outage on
      elif [ "$outage_until" -ge 0 ] && [ "$elapsed" -ge "$outage_until" ]; then
        outage_until=-1
        outage off
      fi
      if [ "$elapsed" -ge $(((starts_due + 1) * 30)) ]; then
        starts_due=$((starts_due + 1))
        if [ "$outage_until" -lt 0 ]; then
          starts_sent=$((starts_sent + 1))
          start_program "$starts_sent"
        fi
      fi
      sleep 1
      continue
    fi
    if [ "$elapsed" -ge $(((mq_drops + 1) * 180)) ]; then
      mq_drops=$((mq_drops + 1))
      fake_post /_fake/mq/send "{\"agent\":\"$agent_id\",\"frames\":[{\"abort\":1}]}" >/dev/null
    fi
    if [ "$elapsed" -ge $((channel_drops * 180 + 90)) ]; then
      victim=${programs[$((channel_drops % 5))]}
      channel_drops=$((channel_drops + 1))
      fake_post /_fake/channels/send "{\"name\":\"program-log-channel-$victim\",\"frames\":[{\"abort\":1}],\"queue\":false}" >/dev/null
    fi
    sleep 1
  done
  read -r c1 k1 < <(cpu)
  read -r rss fds threads anon < <(sample)
  done_count=$(grep -cF "Informed cloud of build log message: Done." "$work/agent.log" || true)
  links=$(fake "/_fake/mq/state?agent=$agent_id" | jq '.connections | length')
  printf '%6d %9d %5d %7d %9.2f %9.2f %7d %9d %7d %6s %9d\n' "$minute" "$rss" "$fds" "$threads" \
    "$(awk -v c=$((c1 - c0)) -v hz="$ticks" 'BEGIN {print c / hz}')" \
    "$(awk -v c=$((k1 - k0)) -v hz="$ticks" 'BEGIN {print c / hz}')" \
    "$done_count" "$(shipped)" "$links" "$(cut -d' ' -f1 /proc/loadavg)" "$anon" |
    if [ $churn -eq 0 ]; then cat; else
      printf '%s %6d %10d\n' "$(cat)" "$starts_sent" "$(grep -cF "$to_autonomous" "$work/agent.log" || true)"
    fi | tee -a "$out"
  c0=$c1 k0=$k1
done

# Growth after the first 10 minutes (or after the first third of a shorter run).
settle=$(( minutes >= 30 ? 10 : (minutes >= 3 ? minutes / 3 : 1) ))
awk -v settle="$settle" -v fd_target=$((churn ? 2 : 0)) 'NR > 2 && $1 ~ /^[0-9]+$/ {
    if ($1 == settle) { r0 = $2; f0 = $3; t0 = $4; a0 = $11 }
    if ($1 > settle) {
      if ($2 - r0 > rg) rg = $2 - r0; if ($3 - f0 > fg) fg = $3 - f0; if ($4 - t0 > tg) tg = $4 - t0
    }
    last = $1; rl = $2; fl = $3; tl = $4; al = $11; cpu += $5; n++
  }
  END {
    printf "after minute %d: largest RSS growth %d kB (target <= 1024), at the end %+d kB (anonymous %+d kB); largest descriptor growth %d, at the end %+d (target %d); largest thread growth %d, at the end %+d; mean CPU %.2f s per minute\n",
      settle, rg, rl - r0, al - a0, fg, fl - f0, fd_target, tg, tl - t0, cpu / n
  }' "$out" | tee -a "$out"
failed=$(grep -c "Deployment failed" "$work/agent.log" || true)
errors=$(grep -c "ERROR" "$work/agent.log" || true)
if [ $churn -eq 1 ]; then
  echo "deployments sent $deploys_sent, failed $failed; start requests $starts_sent; outages $outages, switches to autonomous $(grep -cF "$to_autonomous" "$work/agent.log" || true), to online $(grep -cF "$to_online" "$work/agent.log" || true) (the first at start-up); ERROR lines in the agent's log: $errors" | tee -a "$out"
else
  echo "deployments sent $deploys_sent, failed $failed; link drops $mq_drops, channel drops $channel_drops; ERROR lines in the agent's log: $errors" | tee -a "$out"
fi
grep "ERROR" "$work/agent.log" | sed -E 's/^[^ ]+ //' | sort | uniq -c | sort -rn | head -10 | tee -a "$out" || true
