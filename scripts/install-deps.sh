#!/usr/bin/env bash
# Installs the Debian packages the agent needs: "build" for building and running, "package"
# additionally for its Debian package (scripts/package.sh), "demo" additionally for the demo of
# scripts/run-agent.sh (engine, registry, development cloud), "arm64" additionally for the 64-bit ARM
# cross build and its package (cross compiler, the arm64 libraries through multiarch, qemu to run the
# result), "bench" for the benchmarks under bench/ (the demo's peers and the load tools), "fuzz" for
# the fuzz targets (clang), "test" for everything the test command needs (all of the above, the test
# peers: WireGuard, Python test servers, the browser, package checks, the formatters).
set -euo pipefail
what=${1:-build}

build_pkgs=(cmake g++ make ccache pkg-config libboost1.81-all-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libarchive-dev libyaml-cpp-dev libspdlog-dev libfmt-dev)
# The Release build links libarchive statically, against the decompressors and ciphers it calls.
build_pkgs+=(nettle-dev liblzma-dev libzstd-dev libbz2-dev zlib1g-dev)
# The unit tests, which scripts/build.sh builds unless told otherwise.
build_pkgs+=(libgtest-dev libgmock-dev)
test_pkgs=(docker.io docker-registry apache2-utils busybox-static wireguard-tools
  wireguard-go sudo iproute2 jq openssl python3-aiohttp python3-pytest python3-pytest-xdist python3-zstandard
  libarchive-tools zip time procps curl chromium wrk)
# A loopback forward proxy for the proxy tests.
test_pkgs+=(tinyproxy)
# The fault matrix parses the agent's configuration file after each fault, and drops the cloud's
# packets in the agent's own network namespace.
test_pkgs+=(python3-yaml iptables)
# The device check's tests make certificates outside their validity.
test_pkgs+=(python3-cryptography)
# The fuzz targets (fuzz/build.sh), whose corpora the test command replays.
fuzz_pkgs=(clang-16 libfuzzer-16-dev libclang-rt-16-dev)
# The package checks: unit verification and the sudoers drop-in's syntax; a Debian 12 root made from
# Debian's packages, booted with systemd as PID 1 in a container to run the installed service.
test_pkgs+=(systemd mmdebstrap systemd-container)
# The formatters of the C++ and Python sources, which the test command checks first (scripts/format.sh).
test_pkgs+=(clang-format-16 yapf3)

# The arm64 cross build. Only the Boost parts the agent links (JSON, URL; Asio and Beast are headers).
# libyaml-cpp-dev cannot be installed for two architectures at once (not Multi-Arch: same); its
# arm64 library is, and the arm64 development files are unpacked beside it (see below).
arm64_pkgs=(crossbuild-essential-arm64 qemu-user-static
  libboost1.81-dev:arm64 libboost-json1.81-dev:arm64 libboost-url1.81-dev:arm64 libssl-dev:arm64
  libarchive-dev:arm64 libyaml-cpp0.7:arm64 libspdlog-dev:arm64 libfmt-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  nettle-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64 libbz2-dev:arm64 zlib1g-dev:arm64)
# Where the arm64 yaml-cpp development files go; cmake/aarch64-linux-gnu.cmake looks there.
yaml_cpp_arm64_dir=/usr/local/lib/quorvel-cross/yaml-cpp-arm64

# The demo: container engine, registry, the sample image and the development cloud.
demo_pkgs=(docker.io docker-registry apache2-utils busybox-static jq openssl curl iproute2 python3 python3-aiohttp)
# The Debian package: CPack's DEB generator finds the libraries' packages with dpkg-shlibdeps, which
# it runs only on files that file(1) calls ELF.
package_pkgs=(dpkg-dev file)
# The benchmarks beside the demo's peers: the web server's load generator, bsdtar for the reference
# extraction and unpacking, valgrind for the profile of scripts/order-hot-code.sh.
bench_pkgs=(wrk libarchive-tools procps valgrind)

pkgs=("${build_pkgs[@]}")
case "$what" in
  build) ;;
  package) pkgs+=("${package_pkgs[@]}") ;;
  demo) pkgs+=("${demo_pkgs[@]}") ;;
  arm64) pkgs+=("${package_pkgs[@]}" "${arm64_pkgs[@]}") ;;
  bench) pkgs+=("${demo_pkgs[@]}" "${bench_pkgs[@]}") ;;
  fuzz) pkgs+=("${fuzz_pkgs[@]}") ;;
  test) pkgs+=("${demo_pkgs[@]}" "${test_pkgs[@]}" "${package_pkgs[@]}" "${arm64_pkgs[@]}" "${bench_pkgs[@]}"
    "${fuzz_pkgs[@]}") ;;
  *) echo "usage: $0 [build|package|demo|arm64|bench|fuzz|test]" >&2; exit 2 ;;
esac

sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
if [[ " ${pkgs[*]} " == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo_cmd dpkg --add-architecture arm64
  $sudo_cmd apt-get update
fi
# The browser tests need Node.js with npm: Debian's unless the machine already has one (a Node.js
# from elsewhere that bundles npm conflicts with Debian's npm package).
[ "$what" = test ] && ! command -v npm >/dev/null 2>&1 && pkgs+=(nodejs npm)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi

if [[ " ${pkgs[*]} " == *libyaml-cpp0.7:arm64* ]] && [ ! -e "$yaml_cpp_arm64_dir/usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7.0" ]; then
  # The development files name the library beside them; it is linked to the installed arm64 one.
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get -o APT::Sandbox::User="$(id -un)" download libyaml-cpp-dev:arm64 >/dev/null)
  $sudo_cmd rm -rf "$yaml_cpp_arm64_dir"
  $sudo_cmd mkdir -p "$yaml_cpp_arm64_dir"
  $sudo_cmd dpkg-deb -x "$tmp"/libyaml-cpp-dev_*_arm64.deb "$yaml_cpp_arm64_dir"
  for name in libyaml-cpp.so libyaml-cpp.so.0.7 libyaml-cpp.so.0.7.0; do
    $sudo_cmd ln -sfn /usr/lib/aarch64-linux-gnu/libyaml-cpp.so.0.7.0 "$yaml_cpp_arm64_dir/usr/lib/aarch64-linux-gnu/$name"
  done
  rm -rf "$tmp"
fi
