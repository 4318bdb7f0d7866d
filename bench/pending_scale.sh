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
# Two more rows at the larger size: pending-gone-N, a log of N entries whose
# mails are all gone, beside N other mails waiting (each entry is looked at
# afresh before it is called gone); and pending-renamed-N, the report of N
# mails while a mail reader moves every one of them from "new" to "cur" under
# a flagged name (the reader takes the first line, renames them all, then the
# rest: the report waits on the full pipe meanwhile, so the renames fall
# within it). Both are checked: no line for the gone ones, every mail
# reported for the renamed ones.
# Standard output: spawn_timer's lines (label, median wall ms, median CPU ms,
# minimum wall ms, peak RSS KiB; for pending-renamed-N the median wall ms of
# the whole pipe, renames included, and the median ms of the renames alone);
# standard error: time per entry and the ratios.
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

# N gone entries: the log lists names that no mail has, beside the N mails.
gone=$work/g$large
pending_home "$gone" "$large" >/dev/null
sed 's/\.bench$/.gone/' "$gone/.halvo/pending.log" >"$gone/.halvo/pending.log.new"
mv "$gone/.halvo/pending.log.new" "$gone/.halvo/pending.log"
lines=$(HOME=$gone USER=$user "$pending" -n 2>"$work/errgone" | wc -l)
notes=$(grep -c '" is gone; left out\.$' "$work/errgone" || true)
if [[ $lines != 0 || $notes != "$large" ]]; then
  echo "bench/pending_scale.sh: the report over $large gone entries printed $lines lines and $notes notes" >&2
  exit 1
fi

"$timer" "$rounds" 2 \
  "pending-$small" /dev/null HOME="$work/p$small" USER=$user "$pending" -n :: \
  "pending-$large" /dev/null HOME="$work/p$large" USER=$user "$pending" -n :: \
  "pending-gone-$large" /dev/null HOME="$gone" USER=$user /bin/sh -c 'exec "$0" -n 2>/dev/null' "$pending" \
  >"$work/pending.txt"
cat "$work/pending.txt"

# N mails renamed while the report runs, then moved back for the next round.
renamed=$work/r$large
pending_home "$renamed" "$large" >/dev/null
folder=$renamed/Maildir/.Pending
move_all='my ($from, $to, $suffix, $cut) = @ARGV;
  opendir(my $d, $from) or die "$from: $!";
  for my $n (grep { !/^\./ } readdir $d) {
    my $m = $n; $m =~ s/:2,S$// if $cut;
    rename("$from/$n", "$to/$m$suffix") or die "rename $n: $!";
  }'
now_ms() { echo $(($(date +%s%N) / 1000000)); }
pipe_ms=() rename_ms=()
for ((round = 0; round < rounds; round++)); do
  start=$(now_ms)
  lines=$(HOME=$renamed USER=$user "$pending" -n 2>"$work/errrenamed" |
    perl -e 'my $first = <STDIN>; '"$move_all"'; print $first; print while <STDIN>;' \
      "$folder/new" "$folder/cur" ":2,S" 0 |
    wc -l)
  pipe_ms+=($(($(now_ms) - start)))
  if [[ $lines != "$large" || -s $work/errrenamed ]]; then
    echo "bench/pending_scale.sh: the report over $large renamed mails printed $lines lines:" >&2
    head -n 5 "$work/errrenamed" >&2
    exit 1
  fi
  start=$(now_ms)
  perl -e "$move_all" "$folder/cur" "$folder/new" "" 1
  rename_ms+=($(($(now_ms) - start)))
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "pending-renamed-$large $(median "${pipe_ms[@]}") $(median "${rename_ms[@]}")" | tee -a "$work/pending.txt"

awk -v s="$small" -v l="$large" '
  $1 == "pending-" s { ws = $2; cs = $3 }
  $1 == "pending-" l { wl = $2; cl = $3 }
  $1 == "pending-gone-" l { wg = $2; cg = $3 }
  $1 == "pending-renamed-" l { wr = $2; rr = $3 }
  END {
    if (ws == "" || wl == "" || wg == "" || wr == "") exit 1
    printf "time per entry: %.2f us at %d, %.2f us at %d; ratio %.2f (CPU time %.2f)\n",
      ws * 1000 / s, s, wl * 1000 / l, l, (wl / l) / (ws / s), (cl / l) / (cs / s)
    printf "%d gone entries beside %d mails: %.0f ms, %.2f times the plain report (CPU time %.2f)\n",
      l, l, wg, wg / wl, cg / cl
    printf "%d mails renamed during the report: %.0f ms for the whole pipe (the renames alone %.0f ms), %.2f times the plain report\n",
      l, wr, rr, wr / wl
  }' "$work/pending.txt" >&2
