#!/usr/bin/env bash
# How the pending report scales: `halvo-pending -n` over a throwaway home with
# N small mails in Maildir/.Pending/new and a pending log listing them all, for
# N = 1,000 and 20,000, the two runs taking turns. Work per entry should stay
# flat, so the time per entry at 20,000 against that at 1,000 should stay near 1.
#   bench/pending_scale.sh BUILD_DIR [WORK_DIR]
# Needs BUILD_DIR/bench/spawn_timer and BUILD_DIR/pending/halvo-pending (a
# Release build: bench/run.sh makes one). WORK_DIR holds the homes (default: a
# fresh folder under BUILD_DIR/bench-work, removed at the end).
# Environment: HALVO_PENDING_BIN  another halvo-pending to measure (an older build)
#              HALVO_BENCH_QUICK=1  fewer rounds; HALVO_PENDING_ROUNDS  rounds (default 15)
#              HALVO_PENDING_SIZES  the two sizes (default "1000 20000")
# Standard output: spawn_timer's lines (label pending-N, median wall ms, median
# CPU ms, minimum wall ms, peak RSS KiB); standard error: time per entry and
# the ratio.
set -euo pipefail

build=$(cd "$1" && pwd)
pending=${HALVO_PENDING_BIN:-$build/pending/halvo-pending}
timer=$build/bench/spawn_timer
read -r small large <<<"${HALVO_PENDING_SIZES:-1000 20000}"
rounds=15; [[ -n ${HALVO_BENCH_QUICK:-} ]] && rounds=3
rounds=${HALVO_PENDING_ROUNDS:-$rounds}
for f in "$pending" "$timer"; do
  [[ -x $f ]] || { echo "bench/pending_scale.sh: $f is missing; build with -DHALVO_BUILD_BENCH=ON" >&2; exit 1; }
done

if [[ -n ${2:-} ]]; then
  work=$(mkdir -p "$2" && cd "$2" && pwd)
else
  mkdir -p "$build/bench-work"
  work=$(mktemp -d "$build/bench-work/pending.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
user=halvo-bench-$$

# A home with COUNT deferred mails, named as the filter names them, and the log
# that lists them.
pending_home() {
  local dir=$1 count=$2 i name
  mkdir -p "$dir"
  HOME=$dir USER=$user "$pending" -n >/dev/null  # makes .halvo and the Maildir
  local new=$dir/Maildir/.Pending/new
  for ((i = 0; i < count; i++)); do
    printf -v name '1700000000.M%06dP4242.bench' "$i"
    printf 'From: Sender %d <s%d@example.org>\nSubject: Mail %d\nDate: Mon, 14 Dec 2026 10:15:00 +0100\n\nHello.\n' \
      "$i" "$i" "$i" >"$new/$name"
    echo "$name"
  done >"$dir/.halvo/pending.log"
}

for n in "$small" "$large"; do
  pending_home "$work/p$n" "$n"
  # A report that lists fewer mails than it was given proves nothing.
  lines=$(HOME=$work/p$n USER=$user "$pending" -n 2>"$work/err$n" | wc -l)
  if [[ $lines != "$n" || -s $work/err$n ]]; then
    echo "bench/pending_scale.sh: the report over $n mails printed $lines lines:" >&2
    cat "$work/err$n" >&2
    exit 1
  fi
done

"$timer" "$rounds" 2 \
  "pending-$small" /dev/null HOME="$work/p$small" USER=$user "$pending" -n :: \
  "pending-$large" /dev/null HOME="$work/p$large" USER=$user "$pending" -n >"$work/pending.txt"
cat "$work/pending.txt"

awk -v s="$small" -v l="$large" '
  $1 == "pending-" s { ws = $2; cs = $3 }
  $1 == "pending-" l { wl = $2; cl = $3 }
  END {
    if (ws == "" || wl == "") exit 1
    printf "time per entry: %.2f us at %d, %.2f us at %d; ratio %.2f (CPU time %.2f)\n",
      ws * 1000 / s, s, wl * 1000 / l, l, (wl / l) / (ws / s), (cl / l) / (cs / s)
  }' "$work/pending.txt" >&2
