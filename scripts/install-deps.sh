#!/usr/bin/env bash
# Installs the Debian packages that building and running corvanectl need, and with --tests or
# --bench what the tests or the benchmarks add. Quick when all are present.
#   scripts/install-deps.sh            # build and run (scripts/run.sh)
#   scripts/install-deps.sh --tests    # and the tests, the browser test and the fuzz run (scripts/test.sh)
#   scripts/install-deps.sh --bench    # and the benchmark programs (scripts/bench.sh)
set -euo pipefail

# The compiler and build tools, the libraries the program links, ICU for the Unicode tables
# generated at build time, and git, which `registry update` and a bench host run.
packages=(
  g++ cmake ninja-build pkg-config ccache git
  libyaml-dev libboost1.81-dev libssl-dev libsodium-dev libcli11-dev libfmt-dev libicu-dev
)

# GoogleTest; clang for the fuzz targets and its linker for the sanitizer build's programs; Debian's Python with the modules the tests drive
# agents with (WebSocket client, mDNS peer, SPAKE2 interop, the include-layer check);
# iproute2 for the network namespaces; openssl for throwaway certificates; Chromium for the
# control-page test; systemd for `systemd-analyze verify` of the generated unit.
test_packages=(
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev lld
  python3 python3-websockets python3-zeroconf python3-spake2
  iproute2 openssl chromium systemd
)

# Google Benchmark, the other JSON readers the JSON benchmark measures against, and perf,
# which counts an idle agent's wake-ups.
bench_packages=(libbenchmark-dev nlohmann-json3-dev rapidjson-dev libsimdjson-dev linux-perf)

for arg in "$@"; do
  case "$arg" in
    --tests) packages+=("${test_packages[@]}") ;;
    --bench) packages+=("${bench_packages[@]}") ;;
    *)
      echo "usage: scripts/install-deps.sh [--tests] [--bench]" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
