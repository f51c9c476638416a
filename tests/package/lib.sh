# Helpers of the package tests: a named check that counts, and the package checks that hold for
# every architecture.
passed=0
failed=0

# check <description> <command...>: runs the command and records the outcome.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# expect_eq <description> <expected> <actual>
expect_eq() {
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
  fi
}

summary() {
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

# check_package_metadata <deb> <architecture> <multiarch triplet>
check_package_metadata() {
  local deb=$1 arch=$2 triplet=$3 field
  expect_eq "package name" quorvel-agent "$(dpkg-deb -f "$deb" Package)"
  expect_eq "package version" 1.0.18 "$(dpkg-deb -f "$deb" Version)"
  expect_eq "package architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for field in "docker.io | docker-ce" wireguard-tools iproute2 sudo procps; do
    check "Depends names '$field' ($depends)" grep -qF -- "$field" <<<"$depends"
  done

  # Exactly these files, owned by root, with these modes; the device's configuration is not one.
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
  expect_eq "package files" "$(sort <<'LIST'
-r--r----- root/root ./etc/sudoers.d/quorvel-agent
-rw-r--r-- root/root ./etc/default/quorvel-agent
-rw-r--r-- root/root ./lib/systemd/system/quorvel-agent.service
-rw-r--r-- root/root ./usr/share/quorvel-agent/default.yml
-rwxr-xr-x root/root ./usr/bin/quorvel-agent
-rwxr-xr-x root/root ./usr/bin/quorvel-check
LIST
)" "$listing"
  local dirs
  dirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ {print $6}')
  check "package holds ./opt/quorvel/config/" grep -qx ./opt/quorvel/config/ <<<"$dirs"
  check "package holds ./opt/quorvel/programs/" grep -qx ./opt/quorvel/programs/ <<<"$dirs"

  local control
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  expect_eq "conffiles" "/etc/default/quorvel-agent /etc/sudoers.d/quorvel-agent" \
    "$(sort "$control/conffiles" | tr '\n' ' ' | sed 's/ $//')"
  for field in postinst prerm postrm; do
    check "$field is an executable shell script" sh -c "[ -x '$control/$field' ] && sh -n '$control/$field'"
  done
  rm -rf "$control"

  # The program: built for the architecture, with the cloud's real addresses, and every shared
  # library it needs comes from a package that Depends names.
  local files
  files=$(mktemp -d)
  dpkg-deb -x "$deb" "$files"
  local bin=$files/usr/bin/quorvel-agent
  local machine
  machine=$(readelf -h "$bin" | awk -F: '/Machine:/ {gsub(/^ +/, "", $2); print $2}')
  case $arch in
    amd64) expect_eq "program's machine" "Advanced Micro Devices X86-64" "$machine" ;;
    arm64) expect_eq "program's machine" "AArch64" "$machine" ;;
  esac
  check "program holds the cloud's API address" grep -qF "https://api.quorvel.io" "$bin"
  check "program holds the cloud's message-queue address" grep -qF "wss://mq.quorvel.io/ws/v2/consumer/persistent" "$bin"
  check "program is stripped" sh -c "! readelf -S '$bin' | grep -q '\.symtab'"
  local check_bin=$files/usr/bin/quorvel-check
  check "device check holds the cloud's API address" grep -qF "https://api.quorvel.io" "$check_bin"
  check "device check is stripped" sh -c "! readelf -S '$check_bin' | grep -q '\.symtab'"
  # Every shared library the programs need comes from a package that Depends names (itself or a
  # name it provides, as libspdlog1.10 provides libspdlog1.10-fmt9).
  local names soname file pkg provides
  names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g')
  for soname in $(readelf -d "$bin" "$check_bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u); do
    pkg=""
    # dpkg knows a file by the path its package ships, under /lib or /usr/lib.
    for file in "/usr/lib/$triplet/$soname" "/lib/$triplet/$soname"; do
      [ -e "$file" ] || continue
      file=$(readlink -f "$file")
      pkg=$(dpkg -S "$file" "${file#/usr}" 2>/dev/null | head -n 1 | cut -d: -f1 || true)
      [ -n "$pkg" ] && break
    done
    provides=$(dpkg-query -W -f='${Provides}' "$pkg:$arch" 2>/dev/null | tr ',' '\n' | sed 's/(.*//; s/ //g')
    check "$soname (package '$pkg') is in Depends" \
      grep -qxF -f <(printf '%s\n' "$pkg" $provides) <<<"$names"
  done
  rm -rf "$files"

  # Depends resolve on a fresh Debian 12 of the architecture: apt plans the installation from this
  # machine's package lists with an empty package database.
  local empty plan
  empty=$(mktemp)
  if plan=$(apt-get -s -o Dir::State::status="$empty" -o APT::Architecture="$arch" \
      -o APT::Architectures::="$arch" -o Debug::NoLocking=1 install "$(readlink -f "$deb")" 2>&1); then
    check "apt plans quorvel-agent's installation" grep -q '^Inst quorvel-agent ' <<<"$plan"
  else
    check "apt resolves the dependencies on a fresh system: $plan" false
  fi
  rm -f "$empty"
}
