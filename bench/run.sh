#!/usr/bin/env bash
# Builds halvo in Release and measures it side by side with its baselines and
# with the Debian peers procmail and maildrop, in one run; prints a table of
# ratios. Meant for a Debian machine, as root (it installs what it needs).
#   bench/run.sh [BUILD_DIR]          default BUILD_DIR: build-bench in the tree
# Environment: HALVO_BENCH_DIR  where the throwaway homes go (default
#              BUILD_DIR/bench-work; keep it on the disk that mail would use:
#              on a tmpfs fsync costs nothing)
#              HALVO_BENCH_QUICK=1  fewer rounds, for trying the script out
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$src/build-bench}" && cd "${1:-$src/build-bench}" && pwd)

# --- tools and build (skipped in the re-run below) -------------------------
if [[ -z ${HALVO_BENCH_MEASURE:-} ]]; then
  bench_packages=(procmail maildrop valgrind)
  missing=()
  for p in build-essential cmake ninja-build pkg-config libvmime-dev libicu-dev libcgicc-dev libbenchmark-dev "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    if [[ $(id -u) != 0 ]]; then
      echo "bench/run.sh: missing packages (${missing[*]}); run as root to install them" >&2
      exit 1
    fi
    "$src/scripts/setup.sh"
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${bench_packages[@]}"
  fi
  "$src/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=ON >&2

  # procmail run by root makes sure the system mailbox exists (an empty
  # /var/mail/root). Measure in a private mount namespace with a throwaway
  # /var/mail so that the system's mail spool stays as it was.
  if [[ -d /var/mail ]] && unshare -m sh -c 'mount -t tmpfs halvo-bench /var/mail' 2>/dev/null; then
    exec unshare -m sh -c 'mount -t tmpfs -o mode=2775 halvo-bench /var/mail &&
      HALVO_BENCH_MEASURE=1 exec bash "$0" "$1"' "$0" "$build"
  fi
  echo "bench/run.sh: no private mount namespace; an empty system mailbox procmail creates is removed afterwards" >&2
  HALVO_BENCH_MEASURE=1 exec bash "$0" "$build"
fi

# --- measurement -----------------------------------------------------------
bin=$build/bench
filter=$build/filter/halvo-filter
quick=${HALVO_BENCH_QUICK:-}
work=$(mkdir -p "${HALVO_BENCH_DIR:-$build/bench-work}" && mktemp -d "${HALVO_BENCH_DIR:-$build/bench-work}/run.XXXXXX")
spool=/var/mail/$(id -un)
spool_existed=$([[ -e $spool ]] && echo yes || echo no)
cleanup() {
  rm -rf "$work"
  if [[ $spool_existed == no && -f $spool ]]; then
    if [[ -s $spool ]]; then echo "bench/run.sh: $spool appeared during the run and holds mail; left in place" >&2
    else rm -f "$spool"; fi
  fi
}
trap cleanup EXIT

mail3k=$src/bench/mail_3k.eml
rows=()      # "measure|halvo|baseline|ratio|cpu ratio|aim" lines for the table
note() { echo "== $*" >&2; }
ratio() {
  [[ -n $1 && -n $2 ]] || { echo "bench/run.sh: a measurement is missing" >&2; exit 1; }
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
# A ratio computed in a command substitution cannot stop the script; an empty one does here.
# row MEASURE HALVO BASELINE RATIO CPU_RATIO AIM
row() {
  [[ -n $4 && -n $5 ]] || { echo "bench/run.sh: no ratio for: $1" >&2; exit 1; }
  rows+=("$1|$2|$3|$4|$5|$6")
}
# timed_row FILE HALVO_LABEL BASELINE_LABEL MEASURE BASELINE_NAME AIM: medians of two spawn_timer commands.
timed_row() {
  local hw hc bw bc
  hw=$(field "$1" "$2" 2); hc=$(field "$1" "$2" 3)
  bw=$(field "$1" "$3" 2); bc=$(field "$1" "$3" 3)
  row "$4" "$hw ms" "$bw ms$5" "$(ratio "$hw" "$bw")" "$(ratio "$hc" "$bc")" "$6"
}
# Prints field N (2 median wall ms, 3 median cpu ms, 4 min wall ms, 5 peak RSS KiB) of LABEL.
field() { awk -v l="$2" -v n="$3" '$1 == l { print $n }' "$1"; }
files_in() { find "$1" -type f | wc -l; }
# Fails unless WHO left COUNT files in DIR: a run that stored nothing proves nothing.
expect_files() {
  local got
  got=$(files_in "$1")
  [[ $got == "$2" ]] || { echo "bench/run.sh: $3 stored $got of $2 mails in $1" >&2; exit 1; }
}

# count_instructions INPUT [VAR=VALUE...] PROGRAM [ARG...]: instructions of one whole
# run under callgrind, start-up included (repeatable where times are not).
count_instructions() {
  local input=$1 envs=()
  shift
  while [[ $1 == *=* ]]; do envs+=("$1"); shift; done
  env "${envs[@]}" valgrind --tool=callgrind --callgrind-out-file="$work/cg.whole" "$@" \
    <"$input" >/dev/null 2>"$work/cg.log" || { cat "$work/cg.log" >&2; exit 1; }
  awk '/^summary:/ { print $2 }' "$work/cg.whole"
}
# instr_row MEASURE HALVO_COUNT BASELINE_COUNT AIM
instr_row() {
  row "$1" "$(awk -v n="$2" 'BEGIN { printf "%.1f M", n / 1e6 }')" \
    "$(awk -v n="$3" 'BEGIN { printf "%.1f M", n / 1e6 }')" "$(ratio "$2" "$3")" "–" "$4"
}

# A halvo home with COUNT patterns in its black list (bounce and white lists empty).
halvo_home() {
  local dir=$1 count=$2
  mkdir -p "$dir"
  HOME=$dir USER=halvo-bench-$$ "$filter" -n <"$mail3k" >/dev/null
  "$bin/print_patterns" "$count" >"$dir/.halvo/lists/blacklist"
}
# A procmail and a maildrop set-up that drop a mail whose From line matches one
# of COUNT patterns and deliver it into DIR/Maildir otherwise.
peer_homes() {
  local dir=$1 count=$2 pattern
  mkdir -p "$dir"/{procmail,maildrop}/Maildir/{cur,new,tmp}
  {
    echo "MAILDIR=$dir/procmail/Maildir/"
    echo "DEFAULT=$dir/procmail/Maildir/"
    echo "ORGMAIL=$dir/procmail/Maildir/"
    echo "LOGFILE=/dev/null"
    "$bin/print_patterns" "$count" | while IFS= read -r pattern; do
      printf ':0\n* ^From:.*%s\n/dev/null\n' "$pattern"
    done
  } >"$dir/procmail/rc"
  {
    "$bin/print_patterns" "$count" | while IFS= read -r pattern; do
      printf 'if (/^From:.*%s/)\n{\n  exit\n}\n' "$pattern"
    done
    echo "to \"$dir/maildrop/Maildir\""
  } >"$dir/maildrop/filter"
  chmod 600 "$dir/maildrop/filter"
}

# 1. List matching ----------------------------------------------------------
note "list matching (Google Benchmark)"
reps=10; [[ -n $quick ]] && reps=2
# Repetitions in random order, so that the load of the machine hits both sides alike.
(cd "$work" && "$bin/match_bench" --benchmark_repetitions=$reps --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.25 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/match.csv" --benchmark_out_format=csv) >&2
for n in 100 1000 10000; do
  m=$(awk -F, -v k="\"BM_Match/${n}_median\"" '$1 == k { print $4 }' "$work/match.csv")
  b=$(awk -F, -v k="\"BM_BareRegex/${n}_median\"" '$1 == k { print $4 }' "$work/match.csv")
  r=$(ratio "$m" "$b")
  row "Match, $n patterns: CPU time per pattern" \
    "$(awk -v t="$m" -v n=$n 'BEGIN { printf "%.0f ns", t * 1000 / n }')" \
    "$(awk -v t="$b" -v n=$n 'BEGIN { printf "%.0f ns", t * 1000 / n }')" "$r" "$r" "<= 0.5"
done
note "list matching (callgrind instruction counts)"
for n in 100 1000 10000; do
  for mode in match bare; do
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.$mode.$n" --collect-atstart=no \
      --toggle-collect='MeasuredWalk*' "$bin/match_instr" $mode $n 2>/dev/null
  done
  m=$(awk '/^summary:/ { print $2 }' "$work/cg.match.$n")
  b=$(awk '/^summary:/ { print $2 }' "$work/cg.bare.$n")
  r=$(ratio "$m" "$b")
  row "Match, $n patterns: instructions per pattern" "$((m / n))" "$((b / n))" "$r" "–" "<= 0.5"
done

# 2. One whole process on a 3 KB mail --------------------------------------
note "halvo-filter against a minimal delivery, 3 KB mail, empty lists"
rounds=300; [[ -n $quick ]] && rounds=20
rounds_whole=$rounds
halvo_home "$work/h0" 0
mkdir -p "$work/minimal/Maildir/.Pending"/{cur,new,tmp}
"$bin/spawn_timer" $rounds 10 \
  halvo "$mail3k" HOME="$work/h0" USER=halvo-bench-$$ "$filter" :: \
  minimal "$mail3k" "$bin/minimal_deliver" "$work/minimal/Maildir/.Pending" >"$work/whole.txt"
expect_files "$work/h0/Maildir/.Pending/new" $((rounds + 10)) halvo-filter
expect_files "$work/minimal/Maildir/.Pending/new" $((rounds + 10)) minimal_deliver
timed_row "$work/whole.txt" halvo minimal "halvo-filter, 3 KB mail, empty lists: median time" " (minimal_deliver)" "<= 1.3"
instr_row "halvo-filter, 3 KB mail, empty lists: instructions" \
  "$(count_instructions "$mail3k" HOME="$work/h0" USER=halvo-bench-$$ "$filter")" \
  "$(count_instructions "$mail3k" "$bin/minimal_deliver" "$work/minimal/Maildir/.Pending")" "<= 1.3"

# 3. Peers -------------------------------------------------------------------
rounds=100; [[ -n $quick ]] && rounds=10
rounds_peers=$rounds
for n in 0 100 1000; do
  note "peers, 3 KB mail, $n patterns"
  halvo_home "$work/p$n/halvo" $n
  peer_homes "$work/p$n" $n
  # Without patterns the floor of any vmime program runs beside the peers too.
  floor=()
  if ((n == 0)); then
    mkdir -p "$work/p0/minimal/Maildir"/{cur,new,tmp}
    floor=(:: minimal "$mail3k" "$bin/minimal_deliver" "$work/p0/minimal/Maildir")
  fi
  "$bin/spawn_timer" $rounds 5 \
    halvo "$mail3k" HOME="$work/p$n/halvo" USER=halvo-bench-$$ "$filter" :: \
    procmail "$mail3k" HOME="$work/p$n/procmail" "$(command -v procmail)" "$work/p$n/procmail/rc" :: \
    maildrop "$mail3k" HOME="$work/p$n/maildrop" "$(command -v maildrop)" "$work/p$n/maildrop/filter" \
    "${floor[@]}" >"$work/peers$n.txt"
  expect_files "$work/p$n/halvo/Maildir/.Pending/new" $((rounds + 5)) halvo-filter
  for peer in procmail maildrop; do
    expect_files "$work/p$n/$peer/Maildir/new" $((rounds + 5)) $peer
  done
  for peer in procmail maildrop; do
    timed_row "$work/peers$n.txt" halvo $peer "halvo-filter vs $peer, $n patterns: median time" "" "<= 1.0"
  done
  # valgrind runs no set-id program: count copies without the bits (this script runs as root anyway).
  cp "$(command -v procmail)" "$work/procmail.copy"
  cp "$(command -v maildrop)" "$work/maildrop.copy"
  h=$(count_instructions "$mail3k" HOME="$work/p$n/halvo" USER=halvo-bench-$$ "$filter")
  instr_row "halvo-filter vs procmail, $n patterns: instructions" "$h" \
    "$(count_instructions "$mail3k" HOME="$work/p$n/procmail" "$work/procmail.copy" "$work/p$n/procmail/rc")" "<= 1.0"
  instr_row "halvo-filter vs maildrop, $n patterns: instructions" "$h" \
    "$(count_instructions "$mail3k" HOME="$work/p$n/maildrop" "$work/maildrop.copy" "$work/p$n/maildrop/filter")" "<= 1.0"
  if ((n == 0)); then
    timed_row "$work/peers0.txt" minimal procmail "minimal_deliver (any vmime program) vs procmail, 0 patterns" \
      "" "(for reference)"
  fi
done

# 3b. Peers with all three lists full -----------------------------------------
# N non-matching lines in each of the bounce, black and white lists: 3N lines
# read per mail. procmail gets one recipe per line, maildrop one lookup file
# per list.
three_list_homes() {
  local dir=$1 count=$2 list
  mkdir -p "$dir"/{procmail,maildrop}/Maildir/{cur,new,tmp}
  halvo_home "$dir/halvo" 0
  for list in bouncelist blacklist whitelist; do
    "$bin/print_patterns" "$count" >"$dir/halvo/.halvo/lists/$list"
    cp "$dir/halvo/.halvo/lists/$list" "$dir/maildrop/$list"
  done
  {
    echo "MAILDIR=$dir/procmail/Maildir/"
    echo "DEFAULT=$dir/procmail/Maildir/"
    echo "ORGMAIL=$dir/procmail/Maildir/"
    echo "LOGFILE=/dev/null"
    for list in bouncelist blacklist whitelist; do
      while IFS= read -r pattern; do
        printf ':0\n* ^From:.*%s\n/dev/null\n' "$pattern"
      done <"$dir/halvo/.halvo/lists/$list"
    done
  } >"$dir/procmail/rc"
  {
    echo 'if (/^From:\s*!.*/)'
    echo '{'
    echo '  SENDER=$MATCH2'
    echo '}'
    for list in bouncelist blacklist whitelist; do
      echo "if (lookup(\$SENDER, \"$dir/maildrop/$list\"))"
      echo '{'
      echo '  exit'
      echo '}'
    done
    echo "to \"$dir/maildrop/Maildir\""
  } >"$dir/maildrop/filter"
  chmod 600 "$dir/maildrop/filter"
}
for n in 1000 10000; do
  note "peers, 3 KB mail, $n lines in each of the three lists"
  three_list_homes "$work/t$n" $n
  "$bin/spawn_timer" $rounds 5 \
    halvo "$mail3k" HOME="$work/t$n/halvo" USER=halvo-bench-$$ "$filter" :: \
    procmail "$mail3k" HOME="$work/t$n/procmail" "$(command -v procmail)" "$work/t$n/procmail/rc" :: \
    maildrop "$mail3k" HOME="$work/t$n/maildrop" "$(command -v maildrop)" "$work/t$n/maildrop/filter" \
    >"$work/three$n.txt"
  expect_files "$work/t$n/halvo/Maildir/.Pending/new" $((rounds + 5)) halvo-filter
  for peer in procmail maildrop; do
    expect_files "$work/t$n/$peer/Maildir/new" $((rounds + 5)) $peer
    timed_row "$work/three$n.txt" halvo $peer "halvo-filter vs $peer, 3 lists of $n lines: median time" "" "<= 1.0"
  done
done

# 4. A 10 MB mail with an attachment ----------------------------------------
note "10 MB mail with an attachment"
big=$work/big.eml
{
  printf 'Date: Mon, 14 Dec 2026 10:15:00 +0100\nFrom: Alice Example <alice@example.org>\n'
  printf 'To: Bob Example <bob@example.net>\nSubject: The scans\nMessage-ID: <big.4242@example.org>\n'
  printf 'MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="=_bench_big"\n\n'
  printf -- '--=_bench_big\nContent-Type: text/plain; charset=UTF-8\n\nHello Bob,\n\nthe scans are attached.\n\nAlice\n\n'
  printf -- '--=_bench_big\nContent-Type: application/octet-stream; name="scans.tar"\n'
  printf 'Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename="scans.tar"\n\n'
  head -c 7761000 /dev/urandom | base64 -w 76
  printf -- '--=_bench_big--\n'
} >"$big"
size=$(stat -c %s "$big")
: >"$work/empty.eml"
halvo_home "$work/big" 0
halvo_home "$work/bigempty" 0
mkdir -p "$work/bigmin/Maildir/.Pending"/{cur,new,tmp}
rounds=5; [[ -n $quick ]] && rounds=2
rounds_big=$rounds
# The same program on an empty mail gives its own resident floor (libraries,
# start-up); what the big mail adds on top of it is what the mail costs.
"$bin/spawn_timer" $rounds 1 \
  halvo "$big" HOME="$work/big" USER=halvo-bench-$$ "$filter" :: \
  halvo-empty "$work/empty.eml" HOME="$work/bigempty" USER=halvo-bench-$$ "$filter" :: \
  halvo-n "$big" HOME="$work/big" USER=halvo-bench-$$ "$filter" -n :: \
  roundtrip "$big" "$bin/vmime_roundtrip" :: \
  minimal "$big" "$bin/minimal_deliver" "$work/bigmin/Maildir/.Pending" >"$work/big.txt"
expect_files "$work/big/Maildir/.Pending/new" $((rounds + 1)) halvo-filter
expect_files "$work/bigempty/Maildir/.Pending/new" $((rounds + 1)) "halvo-filter (empty mail)"
expect_files "$work/bigmin/Maildir/.Pending/new" $((rounds + 1)) minimal_deliver
stored=$(find "$work/big/Maildir/.Pending/new" -type f | head -n 1)
cmp -s "$big" "$stored" || { echo "bench/run.sh: the 10 MB mail was not stored as it came" >&2; exit 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
rss=$(field "$work/big.txt" halvo 5)
floor=$(field "$work/big.txt" halvo-empty 5)
row "halvo-filter, $(mib $((size / 1024))) mail: peak resident memory above its own on an empty mail / mail size" \
  "$(mib $((rss - floor)))" "$(mib $((size / 1024)))" "$(ratio $(((rss - floor) * 1024)) "$size")" "–" "<= 1.5"
row "halvo-filter, $(mib $((size / 1024))) mail: peak resident memory / mail size" "$(mib "$rss")" \
  "$(mib $((size / 1024)))" "$(ratio $((rss * 1024)) "$size")" "–" "(for reference)"
timed_row "$work/big.txt" halvo minimal "halvo-filter, 10 MB mail: median time" " (minimal_deliver)" "<= 1.5"
timed_row "$work/big.txt" halvo-n minimal "halvo-filter -n (no delivery), 10 MB mail: median time" \
  " (minimal_deliver)" "(for reference)"
timed_row "$work/big.txt" roundtrip minimal "vmime_roundtrip (parse and generate the whole mail), 10 MB mail: median time" \
  " (minimal_deliver)" "(for reference)"
for label in roundtrip minimal; do
  rss=$(field "$work/big.txt" $label 5)
  name=vmime_roundtrip; [[ $label == minimal ]] && name=minimal_deliver
  row "$name, 10 MB mail: peak resident memory / mail size" "$(mib "$rss")" "$(mib $((size / 1024)))" \
    "$(ratio $((rss * 1024)) "$size")" "–" "(for reference)"
done

# 5. The pending report over many deferred mails -----------------------------
note "halvo-pending -n over 1,000 and 20,000 deferred mails"
rounds_pending=15; [[ -n $quick ]] && rounds_pending=3
HALVO_PENDING_ROUNDS=$rounds_pending "$src/bench/pending_scale.sh" "$build" "$work/pending" >"$work/pending.txt"
per_entry() { awk -v t="$(field "$work/pending.txt" "pending-$1" "$2")" -v n="$1" 'BEGIN { printf "%.2f", t * 1000 / n }'; }
row "halvo-pending -n, 20,000 deferred mails against 1,000: time per entry" "$(per_entry 20000 2) µs" \
  "$(per_entry 1000 2) µs (1,000 mails)" "$(ratio "$(per_entry 20000 2)" "$(per_entry 1000 2)")" \
  "$(ratio "$(per_entry 20000 3)" "$(per_entry 1000 3)")" "<= 1.5"

# --- the table -------------------------------------------------------------
{
  echo
  echo "Machine: $(nproc) CPUs ($(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)), Linux $(uname -r)," \
    "Debian $(cat /etc/debian_version 2>/dev/null || echo '?'), homes on $(stat -f -c %T "$work")," \
    "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo
  echo "Times are medians: Google Benchmark over $reps repetitions in random order (CPU time); whole processes (wall time" \
    "shown, ratio of wall and of CPU (user + system) time; commands taking turns) over $rounds_whole runs (3 KB)," \
    "$rounds_peers runs (peers), $rounds_big runs (10 MB) and $rounds_pending runs (pending report)."
  echo
  echo "| measure | halvo | baseline | ratio | CPU-time ratio | aim |"
  echo "|---|---|---|---|---|---|"
  for r in "${rows[@]}"; do
    IFS='|' read -r a b c d e f <<<"$r"
    [[ $e == – ]] || e="$e×"
    echo "| $a | $b | $c | $d× | $e | $f |"
  done
} | tee "$build/performance-table.md"
