#!/usr/bin/env bash
# Writes cmake/hot_code.ld: the functions that `agent run` executes while it starts and
# idles (with and without mDNS discovery), then those a browser page's visit adds (connect,
# welcome, hello, ready, close), then those `--version` and `list` execute, gathered into one
# run of the program's code in that order, the cold parts last. The kernel maps a file's pages
# 64 KiB at a time around each one touched, so code run at start-up that lies scattered
# through the image keeps most of it resident; gathered, it keeps a few hundred KiB. A function
# missing from the list (new code) only lies where the link puts it, so a stale list costs
# memory, never correctness: regenerate it when the AgentIdleRss figure drifts.
# usage: tools/hot_code.sh [path/to/corvanectl]   (a release build: one section per function)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exe="$(realpath "${1:-$root/build/bench/corvanectl}")"
out="$root/cmake/hot_code.ld"
dir="$(mktemp -d /tmp/corvanectl-hot-code-XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
[ -n "${HOT_CODE_KEEP:-}" ] && trap "echo kept $dir" EXIT
mkdir -p "$dir/bin" "$dir/home" "$dir/empty"
printf '#!/bin/sh\n[ "$1" = info ] && { echo 24.0.7; exit 0; }\nexit 1\n' >"$dir/bin/docker"
chmod 700 "$dir/bin/docker"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# Becomes valgrind: run it in a subshell of its own, `( grind … )` or `grind … &`, so that a
# background job's pid is the program's and a signal sent to it reaches the program. The
# agent's thread caches are cut down as it would cut them down itself: its restart through
# /proc/self/exe would start valgrind's own tool, not the program.
grind() {
  local name="$1"
  shift
  exec env -i CORVANECTL_CONFIG_DIR="$dir/config" HOME="$dir/home" PATH="$dir/bin:/bin" \
    GLIBC_TUNABLES=glibc.malloc.tcache_count=2 \
    valgrind --tool=callgrind --demangle=no --callgrind-out-file="$dir/$name.out.%p" "$exe" "$@"
}

if [ -n "${HOT_CODE_PROFILES:-}" ]; then
  # Profiles of an earlier run (a directory of callgrind outputs): only the list is written.
  cp "$HOT_CODE_PROFILES"/*.out* "$dir/"
else
(grind version --version >/dev/null 2>&1)
(grind list list >/dev/null 2>&1)
# The agent as AgentIdleRss runs it, and as people start it (with mDNS discovery), under
# callgrind: slower, so it is given longer to settle. The second start finds the first one's
# identity, as a restarted agent does.
# With PAGES set, that many pages visit once it has started, one after the other.
grind_agent() {
  local name="$1" port
  shift
  port="$(free_port)"
  (grind "$name" agent run --port "$port" --peer-port "$(free_port)" \
    --log-file "$dir/$name.log" "$@" 2>"$dir/$name.valgrind.log") &
  pid=$!
  for _ in $(seq 1200); do grep -q "peer channel on " "$dir/$name.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "peer channel on " "$dir/$name.log" || { echo "the agent did not finish starting:" >&2; cat "$dir/$name.log" "$dir/$name.valgrind.log" >&2; exit 1; }
  if [ -n "${PAGES:-}" ]; then
    /usr/bin/python3 "$root/tests/data/browser/greeted_pages.py" "$port" https://app.corvanectl.dev \
      "$(cat "$dir/config/browser.token")" "$PAGES" >/dev/null
  fi
  sleep 5
  # Ended as a person ends it, so callgrind writes the counts at exit. Each process writes a
  # file of its own (`%p`): a child forked to run docker would otherwise overwrite the agent's.
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
grind_agent agent --no-discovery
grind_agent agent-mdns
PAGES=20 grind_agent page --no-discovery
fi

# The functions of the executable that ran: callgrind names each object and function once
# as "(id) name" and by "(id)" after that; cob=/cfn= lines name them too.
ran() {
  awk -v exe="$exe" '
    function named(text, table,    id) {
      if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        if (RLENGTH < length(text)) table[id] = substr(text, RLENGTH + 2)
        return table[id]
      }
      return text
    }
    /^c?ob=/ { o = named(substr($0, index($0, "=") + 1), objects); if ($0 ~ /^ob=/) current = o; next }
    /^cfn=/ { named(substr($0, 5), functions); next }
    /^fn=/ { f = named(substr($0, 4), functions); if (current == exe) print f }
  ' "$@" | sed "s/'[0-9]*\$//" | sort -u
}
ran "$dir"/*.out* >"$dir/functions"
ran "$dir"/agent*.out* >"$dir/agent-functions"
ran "$dir"/page*.out* | grep -vxFf "$dir/agent-functions" >"$dir/page-functions" || true

# A constructor or destructor runs under one name (C1, D1) while its code lies in the section
# of its alias (C2, D2), so every name at the address of a function that ran is placed. The
# idle agent's functions come first, then what a page adds, then the other commands': none is
# interleaved with another, so the part of the run an idle agent touches stays short, and a
# page's visit touches the next part rather than windows all over the image.
nm --defined-only "$exe" | awk '$2 ~ /^[TtWw]$/ { print $1, $3 }' >"$dir/symbols"
with_aliases() {
  awk 'NR == FNR { at[$2] = $1; names[$1] = names[$1] " " $2; next }
       { print; if ($0 in at) { n = split(names[at[$0]], a, " "); for (i = 1; i <= n; i++) print a[i] } }' "$dir/symbols" "$@" |
    # A thunk lies in the section of the function it adjusts `this` for.
    sed -E 'p; s/^_ZT(h|v)(n?[0-9]+_)+/_Z/'
}
with_aliases "$dir/agent-functions" "$dir/page-functions" "$dir/functions" | awk '!seen[$0]++' >"$dir/placed"

# Archives built without a section per function (the OpenSSL libraries, the unwinder of the
# static libgcc) are placed member by member: each member that defines a function that ran.
cache="$(dirname "$exe")/CMakeCache.txt"
archives=()
for var in OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY; do
  a="$(sed -n "s/^$var:FILEPATH=//p" "$cache" 2>/dev/null || true)"
  [[ "$a" == *.a ]] && archives+=("$a")
done
cxx="$(sed -n "s/^CMAKE_CXX_COMPILER:[A-Z]*=//p" "$cache" 2>/dev/null || true)"
for lib in libgcc_eh.a libgcc.a libc_nonshared.a; do
  a="$("${cxx:-g++}" -print-file-name="$lib")"
  [[ "$a" == /*.a ]] && archives+=("$a")
done
: >"$dir/members"
for a in "${archives[@]}"; do
  nm -A --defined-only "$a" 2>/dev/null | awk -v lib="$(basename "$a")" '
    NR == FNR { ran[$1] = 1; next }
    $2 ~ /^[Tt]$/ && ($3 in ran) { split($1, p, ":"); print "    *" lib ":" p[2] "(.text .text.*)" }
  ' "$dir/functions" - | sort -u >>"$dir/members"
done

{
  echo "/* Generated by tools/hot_code.sh from the functions $(basename "$exe") ran; see there. */"
  echo "SECTIONS"
  echo "{"
  echo "  .text.hot :"
  echo "  {"
  echo "    *(.text.hot .text.hot.*)"
  # The program's entry and the start-up objects around it, which have no section per function.
  echo "    *crt1.o(.text .text.*) *crtbegin*.o(.text .text.*) *crtend*.o(.text .text.*)"
  while read -r f; do
    case "$f" in
      *[!A-Za-z0-9_.\$]*) continue ;;
      *.cold) echo "    *(.text.unlikely.${f%.cold})" ;;
      # Start-up code of a translation unit, which the compiler names apart.
      main | _GLOBAL__sub_I_*) echo "    *(.text.startup.$f)" ;;
      *) echo "    *(.text.$f)" ;;
    esac
  done <"$dir/placed"
  # Paths the profile cannot see: under valgrind a program that posix_spawn cannot start
  # (no nvidia-smi on the machine) seems to start and exit 127, while the agent itself gets
  # the error at once.
  for f in _ZN2io7process12_GLOBAL__N_112start_failed _ZN2io2fs8os_errorEi; do
    echo "    *(.text.$f* .text.unlikely.$f*)"
  done
  # Last, the cold parts of every function that ran whose own cold part the profile did not
  # see: the error and cancellation paths an idle agent takes now and then (a deadline's
  # sleep cancelled), kept together rather than each in a window of its own.
  while read -r f; do
    case "$f" in
      *[!A-Za-z0-9_.\$]* | *.cold | main | _GLOBAL__sub_I_*) ;;
      *) echo "    *(.text.unlikely.$f)" ;;
    esac
  done <"$dir/placed"
  cat "$dir/members"
  echo "  }"
  echo "}"
  echo "INSERT BEFORE .text;"
} >"$out"
echo "$(grep -c '^    \*(\.text\.' "$out") functions and $(wc -l <"$dir/members") archive members written to $out" >&2
