# shellcheck shell=bash disable=SC2034
# What the bench scripts share: the build's tools, a work folder removed at
# the end, and cvdbserver started on a free port, none of it outliving the
# script. Sourced after `set -euo pipefail`, with `bench` set to the
# script's name (it prefixes every message):
#
#   bench_tools BUILD [cvdbserver] [cvdb] [load_gen]
#       sets server_bin, cvdb and load_gen to the build's binaries; exits 2
#       naming the first that is missing
#   bench_work [BASE]
#       work=$(mktemp -d BASE/$bench.XXXXXX) (BASE: TMPDIR, else /tmp); at
#       exit every process in bench_pids is killed and waited for, then the
#       folder goes
#   bench_start_server HOME [EXTRA-JSON]
#       starts cvdbserver with HOME as its home, its log folder and its
#       output (server.out) beside HOME, and returns once it listens:
#       server_pid and port are set. The port is a free one the first time
#       (ServerPort 0); when port is already set (a restart) it is kept.
#       EXTRA-JSON: more keys of config.json, e.g. '"MaxBufferedMiB": 64'.
#   bench_free_port
#       prints a loopback port that was free a moment ago, for a server
#       that cannot take port 0 and report its choice

bench_tools() {
  local build=$1 tool path
  shift
  for tool in "$@"; do
    case $tool in
      cvdbserver) path=${server_bin:-$build/src/service/cvdbserver}; server_bin=$path ;;
      cvdb) path=$build/client/cvdb; cvdb=$path ;;
      load_gen) path=$build/bench/load_gen; load_gen=$path ;;
      *) echo "$bench: bench_tools does not know $tool" >&2; exit 2 ;;
    esac
    [[ -x $path ]] || { echo "$bench: $path is missing" >&2; exit 2; }
  done
}

bench_pids=()
bench_cleanup() {
  local pid
  for pid in "${bench_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n ${work:-} ]]; then rm -rf "$work"; fi
}

bench_work() {
  work=$(mktemp -d "${1:-${TMPDIR:-/tmp}}/$bench.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

bench_start_server() {
  local home=$1 extra=${2:-} out="${1%/*}/server.out" skip found=
  mkdir -p "$home/db"
  printf '{"ServerPort": %d%s}\n' "${port:-0}" "${extra:+, $extra}" >"$home/db/config.json"
  # A restart appends to the output: only its own lines count.
  touch "$out"
  skip=$(wc -l <"$out")
  "$server_bin" --home "$home" --log-dir "${home%/*}/log" --console >>"$out" 2>&1 &
  server_pid=$!
  bench_pids+=("$server_pid")
  for _ in $(seq 400); do
    found=$(tail -n "+$((skip + 1))" "$out" | sed -n 's/.*Listening on port \([0-9]*\).*/\1/p' | head -1)
    [[ -n $found ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z $found ]]; then
    echo "$bench: cvdbserver did not start:" >&2
    tail -n "+$((skip + 1))" "$out" >&2
    exit 1
  fi
  port=$found
}

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
