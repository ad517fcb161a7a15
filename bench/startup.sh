#!/usr/bin/env bash
# Start-up cost of quarn: the median wall time (hyperfine) and the peak
# resident memory (GNU time) of `quarn --version` and `quarn --help`.
# Run by hand, never by CI:
#   bench/startup.sh [BINARY]     default: build/release/quarn (scripts/run builds it)
# RUNS (default 200) sets how many timed runs hyperfine makes per command.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-$root/build/release/quarn}
runs=${RUNS:-200}

fail() { echo "startup.sh: $*" >&2; exit 1; }
[ -x "$bin" ] || fail "no executable at $bin (build it with: scripts/run --version)"
command -v hyperfine >/dev/null || fail "hyperfine is missing (apt-get install hyperfine)"
[ -x /usr/bin/time ] || fail "GNU time is missing (apt-get install time)"
case "$bin" in *\'*) fail "the binary's path must not contain a single quote" ;; esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Measured as a user without configuration: empty HOME, no colours, no
# variables of quarn's own.
mkdir "$tmp/home"
export HOME="$tmp/home" NO_COLOR=1 LANG=C.UTF-8
unset XDG_CONFIG_HOME CLICOLOR CLICOLOR_FORCE QUARN_SERVER_URL QUARN_TOKEN

echo "binary: $bin"
printf '%-18s %12s %12s %14s\n' "command" "median" "min" "peak RSS"
for args in --version --help; do
  hyperfine --shell=none --warmup 20 --runs "$runs" --style none \
    --export-csv "$tmp/times.csv" "'$bin' $args" >/dev/null
  # CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
  read -r median min < <(awk -F, 'NR == 2 { printf "%.2f %.2f\n", $4 * 1000, $7 * 1000 }' "$tmp/times.csv")

  peak=0
  for _ in $(seq 20); do
    /usr/bin/time -f %M -o "$tmp/rss" "$bin" $args >/dev/null 2>&1
    kb=$(tail -n 1 "$tmp/rss")
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  printf '%-18s %9s ms %9s ms %10s KiB\n' "quarn $args" "$median" "$min" "$peak"
done
