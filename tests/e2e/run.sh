#!/usr/bin/env bash
# End-to-end suite: the installed programs where they live. Postfix delivers
# every local mail through halvo-filter, Apache runs halvo-server with basic
# authentication, and Debian's Chromium clicks through the pages.
#
# Usage: HALVO_E2E=1 tests/e2e/run.sh BUILD_DIR   (as root)
#
# It installs Debian packages, takes over Postfix's main.cf (restored at the
# end), starts a separate Apache instance (/etc/apache2-halvoe2e), installs the
# programs into /opt/halvo-e2e and creates the accounts halvoann, halvobob and
# halvocy (the last with a Maildir of its own before its first mail).
# Everything listens on loopback only and is stopped and removed at the end
# (HALVO_E2E_KEEP=1 keeps the accounts and the install for inspection).
# Screenshots and logs are left in BUILD_DIR/e2e-artifacts.
set -uo pipefail

readonly SKIP=77
if [[ "${HALVO_E2E:-}" != 1 ]]; then
    echo "e2e: skipped (set HALVO_E2E=1; it installs and reconfigures postfix and apache2)"
    exit $SKIP
fi
if [[ $(id -u) != 0 ]]; then
    echo "e2e: skipped (needs root)"
    exit $SKIP
fi
if [[ $# -ne 1 || ! -d $1 ]]; then
    echo "usage: HALVO_E2E=1 $0 BUILD_DIR" >&2
    exit 2
fi

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

# Debian packages the suite needs; nodejs and npm only when node is missing.
packages=(postfix apache2 apache2-utils chromium curl fonts-dejavu-core iproute2)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

readonly prefix=/opt/halvo-e2e
readonly port=${HALVO_E2E_PORT:-8631}
readonly base="http://127.0.0.1:$port"
readonly aconf=/etc/apache2-halvoe2e
readonly main_cf=/etc/postfix/main.cf
readonly main_cf_saved=/etc/postfix/main.cf.halvo-e2e-saved
readonly ann=halvoann bob=halvobob cy=halvocy
readonly art=$build/e2e-artifacts
readonly nodedir=$build/e2e-node
readonly shared_lock=/tmp/halvo.lock.halvo
readonly maillog=/var/log/postfix-halvoe2e.log
work=$(mktemp -d /tmp/halvo-e2e.XXXXXX)
chmod 755 "$work"
tok="r$(date +%s)"
postfix_was_running=0
apache_started=0
suite_pid=$$

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok   - $*"; }
bad() { failed=$((failed + 1)); echo "FAIL - $*"; }
check() {
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
note() { echo "note - $*"; }
die() {
    echo "FATAL - $*"
    failed=$((failed + 1))
    exit 1
}
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS >= end)) && return 1
        sleep 0.2
    done
}
home_of() { getent passwd "$1" | cut -d: -f6; }

cleanup() {
    set +e
    trap - EXIT TERM INT
    [[ -n ${watchdog:-} ]] && kill "$watchdog" 2>/dev/null
    if ((apache_started)); then
        local pid
        pid=$(cat /var/run/apache2-halvoe2e/apache2.pid 2>/dev/null)
        APACHE_CONFDIR=$aconf timeout 20 apache2ctl stop >/dev/null 2>&1
        [[ -n $pid ]] && wait_for 20 bash -c "! kill -0 $pid 2>/dev/null"
        [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    cp /var/log/apache2-halvoe2e/error.log "$art/apache-error.log" 2>/dev/null
    timeout 30 postfix stop >/dev/null 2>&1
    cp "$maillog" "$art/mail.log" 2>/dev/null && rm -f "$maillog"
    if [[ -f $main_cf_saved ]]; then
        cp "$main_cf_saved" "$main_cf" && rm -f "$main_cf_saved"
    fi
    ((postfix_was_running)) && timeout 30 postfix start >/dev/null 2>&1
    for u in $ann $bob $cy; do
        local h
        h=$(home_of "$u")
        [[ -n $h && -d $h/.halvo ]] && cp -r "$h/.halvo" "$art/$u.halvo" 2>/dev/null
    done
    if [[ ${HALVO_E2E_KEEP:-} != 1 ]]; then
        for u in $ann $bob $cy; do
            find /tmp -maxdepth 1 -name 'halvo.lock.*' -user "$u" -delete 2>/dev/null
            userdel -r -f "$u" >/dev/null 2>&1
        done
        rm -rf "$prefix" "$aconf" /var/log/apache2-halvoe2e /var/run/apache2-halvoe2e /var/lock/apache2-halvoe2e
    fi
    rm -rf "$work"
    echo "$passed passed, $failed failed"
    if ((failed)); then exit 1; fi
    exit 0
}
trap cleanup EXIT
trap 'echo "FATAL - interrupted or out of time"; failed=$((failed + 1)); exit 1' TERM INT

# The suite bounds itself (package downloads on a fresh machine included) well
# inside ctest's limit so that its own clean-up runs.
# Killing the watchdog takes its sleep along.
(
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "${HALVO_E2E_TIME_LIMIT:-1500}" &
    sleeper=$!
    wait "$sleeper" && kill -TERM "$suite_pid"
) >/dev/null 2>&1 &
watchdog=$!

rm -rf "$art"
mkdir -p "$art"

# --- Packages -----------------------------------------------------------------
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    # Local delivery only; the answers count when postfix is installed first.
    debconf-set-selections <<'EOF'
postfix postfix/main_mailer_type select Local only
postfix postfix/mailname string localhost
EOF
    # Keep the packages from starting their servers on every interface.
    made_policy=0
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    export DEBIAN_FRONTEND=noninteractive
    timeout 300 apt-get update -q >"$art/apt.log" 2>&1
    timeout 600 apt-get install -y -q --no-install-recommends "${missing[@]}" >>"$art/apt.log" 2>&1
    apt_status=$?
    ((made_policy)) && rm -f /usr/sbin/policy-rc.d
    ((apt_status == 0)) || die "apt-get install failed (see $art/apt.log)"
fi

# --- Browser driver from npm (no browser download) ------------------------------
mkdir -p "$nodedir"
cp "$here/package.json" "$here/browser.mjs" "$nodedir/"
want=$(node -p "require('$here/package.json').dependencies['playwright-core']")
have=$(node -p "try { require('$nodedir/node_modules/playwright-core/package.json').version } catch { '' }" 2>/dev/null)
if [[ $have != "$want" ]]; then
    (cd "$nodedir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 300 \
        npm install --no-audit --no-fund --no-package-lock >"$art/npm.log" 2>&1) ||
        die "npm install playwright-core failed (see $art/npm.log)"
fi

# --- Install the programs ----------------------------------------------------------
rm -rf "$prefix"
timeout 120 cmake --install "$build" --prefix "$prefix" >"$art/install.log" 2>&1 ||
    die "cmake --install failed (see $art/install.log)"
filter_bin=$prefix/bin/halvo-filter
pending_bin=$prefix/bin/halvo-pending
server_bin=$prefix/lib/cgi-bin/halvo-server
for f in "$filter_bin" "$pending_bin" "$server_bin"; do
    [[ -x $f ]] || die "not installed: $f"
done
check "install: halvo-server not setuid as installed" test ! -u "$server_bin"
# The documented step: setuid root, executable only by the web server's group.
setuid_step() {
    chown root:www-data "$server_bin" && chmod 4750 "$server_bin" &&
        test "$(stat -c '%U:%G %a' "$server_bin")" = "root:www-data 4750"
}
check "install: halvo-server made root:www-data 4750" setuid_step
# A later install resets the mode, so the guide says to repeat the step.
timeout 120 cmake --install "$build" --prefix "$prefix" >>"$art/install.log" 2>&1
check "install: a new install leaves halvo-server 0755, not setuid" \
    test "$(stat -c '%a' "$server_bin")" = 755
check "install: halvo-server made root:www-data 4750 again" setuid_step

# --- Accounts ------------------------------------------------------------------------
for u in $ann $bob $cy; do
    find /tmp -maxdepth 1 -name 'halvo.lock.*' -user "$u" -delete 2>/dev/null
    userdel -r -f "$u" >/dev/null 2>&1
    useradd -m -s /bin/bash "$u" || die "useradd $u failed"
done
ann_home=$(home_of $ann)
bob_home=$(home_of $bob)
ann_pw="pw-$RANDOM$RANDOM-a"
bob_pw="pw-$RANDOM$RANDOM-b"

# --- Postfix: local only, loopback only, every mailbox through halvo-filter ---------
# A saved main.cf means an earlier run was killed: the running Postfix is its.
if timeout 30 postfix status >/dev/null 2>&1; then
    [[ -f $main_cf_saved ]] || postfix_was_running=1
    timeout 60 postfix stop >/dev/null 2>&1
fi
if [[ -f $main_cf_saved ]]; then cp "$main_cf_saved" "$main_cf"; else cp "$main_cf" "$main_cf_saved"; fi
postconf -e \
    "inet_interfaces = loopback-only" \
    "inet_protocols = ipv4" \
    "mydestination = localhost, localhost.localdomain, \$myhostname" \
    "default_transport = error" \
    "relay_transport = error" \
    "relayhost =" \
    "mailbox_transport =" \
    "maillog_file = $maillog" \
    "mailbox_command = $filter_bin" || die "postconf failed"
rm -f "$maillog"
newaliases || die "newaliases failed"
[[ -x /usr/lib/postfix/configure-instance.sh ]] && /usr/lib/postfix/configure-instance.sh - >/dev/null 2>&1
timeout 60 postfix start >"$art/postfix-start.log" 2>&1 || die "postfix start failed (see $art/postfix-start.log)"
smtp_up() { timeout 2 bash -c 'exec 3<>/dev/tcp/127.0.0.1/25' 2>/dev/null; }
wait_for 30 smtp_up || die "postfix does not answer on 127.0.0.1:25"
check "postfix: listens on loopback only" \
    bash -c "ss -Hltn 'sport = :25' | awk '{print \$4}' | grep -v -E '^(127\\.|\\[::1\\]|::1)' | wc -l | grep -qx 0"

# Mail left in the queue by an earlier run for the test accounts goes away.
drop_test_queue() {
    postqueue -j 2>/dev/null | node -e '
        const lines = require("fs").readFileSync(0, "utf8").split("\n").filter(Boolean);
        for (const l of lines) {
            const m = JSON.parse(l);
            const who = [m.sender, ...m.recipients.map(r => r.address)].join(" ");
            if (/halvo(ann|bob|cy)@/.test(who)) console.log(m.queue_id);
        }' | while read -r id; do postsuper -d "$id" >/dev/null 2>&1; done
}
drop_test_queue

queue_empty() { postqueue -p 2>/dev/null | grep -q '^Mail queue is empty'; }

# --- Mail -----------------------------------------------------------------------------
write_mail() { # FILE FROM-HEADER TO SUBJECT BODY
    printf 'From: %s\nTo: %s\nSubject: %s\nDate: Mon, 14 Dec 2026 10:00:00 +0000\nMessage-ID: <%s@e2e.halvo.test>\n\n%s\n' \
        "$2" "$3" "$4" "$(basename "$1").$tok" "$5" >"$1"
}
send_sendmail() { # ENVELOPE-SENDER FILE RECIPIENT...
    local from=$1 file=$2
    shift 2
    timeout 30 /usr/sbin/sendmail -i -f "$from" -- "$@" <"$file"
}
send_smtp() { # ENVELOPE-SENDER FILE RECIPIENT...
    local from=$1 file=$2 args=()
    shift 2
    for r in "$@"; do args+=(--mail-rcpt "$r"); done
    curl -sS --max-time 30 --crlf "smtp://127.0.0.1:25/e2e.halvo.test" \
        --mail-from "$from" "${args[@]}" --upload-file "$file"
}
log_of() { echo "$(home_of "$1")/.halvo/incoming.log"; }
has_record() { grep -qxF "Subject: $2" "$(log_of "$1")" 2>/dev/null; }
# The Status lines of every record with this subject, one per line.
statuses() { awk -v s="Subject: $2" '$0 == s { getline; sub(/^Status: /, ""); print }' "$(log_of "$1")" 2>/dev/null; }
# Files below DIR of ACCOUNT's home that hold TEXT.
files_with() { grep -rlF -- "$3" "$(home_of "$1")/$2" 2>/dev/null; }
count_with() { files_with "$@" | grep -c .; }

# expect USER SUBJECT VERDICT: the record, and the mail in new, .Pending or nowhere.
expect() {
    local u=$1 subj=$2 verdict=$3 h
    h=$(home_of "$u")
    if ! wait_for 45 has_record "$u" "$subj"; then
        bad "$u: record for \"$subj\" in incoming.log"
        return
    fi
    wait_for 60 queue_empty
    check "$u: \"$subj\" recorded as $verdict" test "$(statuses "$u" "$subj")" = "$verdict"
    local in_new in_pending
    in_new=$(count_with "$u" Maildir/new "Subject: $subj")
    in_pending=$(count_with "$u" Maildir/.Pending/new "Subject: $subj")
    case $verdict in
        accept) check "$u: \"$subj\" in Maildir/new only" test "$in_new:$in_pending" = 1:0 ;;
        defer)
            check "$u: \"$subj\" in Maildir/.Pending/new only" test "$in_new:$in_pending" = 0:1
            local f
            f=$(basename "$(files_with "$u" Maildir/.Pending/new "Subject: $subj")")
            check "$u: \"$subj\" in pending.log" grep -qxF "$f" "$h/.halvo/pending.log"
            ;;
        *) check "$u: \"$subj\" stored nowhere" test "$(count_with "$u" Maildir "Subject: $subj")" = 0 ;;
    esac
}

owned_by_account() { # USER: everything under .halvo and Maildir is the account's
    local h
    h=$(home_of "$1")
    [[ -d $h/.halvo && -d $h/Maildir ]] && [[ -z $(find "$h/.halvo" "$h/Maildir" \( ! -user "$1" -o ! -group "$1" \) -print -quit) ]]
}

# mail_case VIA NAME SUBJECT FROM-HEADER ENVELOPE-SENDER ACCOUNT:VERDICT...:
# sends one mail by sendmail or smtp and checks where it went for each account.
mail_case() {
    local via=$1 name=$2 subj=$3 from=$4 sender=$5 rcpts=() uv
    shift 5
    for uv in "$@"; do rcpts+=("${uv%%:*}@localhost"); done
    write_mail "$work/$name" "$from" "$(IFS=,; echo "${rcpts[*]}")" "$subj" "body of $name"
    check "$via: $name accepted by postfix" "send_$via" "$sender" "$work/$name" "${rcpts[@]}"
    for uv in "$@"; do expect "${uv%%:*}" "$subj" "${uv#*:}"; done
}
# A first mail creates each account's tree, under Postfix's umask 077.
s0="M0 $tok welcome"
mail_case sendmail m0 "$s0" "Welcome <welcome@example.net>" welcome@example.net $ann:defer $bob:defer
for u in $ann $bob; do
    h=$(home_of $u)
    check "$u: tree owned by the account" owned_by_account "$u"
    check "$u: Maildir created 0700 (umask 077)" test "$(stat -c %a "$h/Maildir")" = 700
    check "$u: lists/whitelist created 1700 (umask 077)" test "$(stat -c %a "$h/.halvo/lists/whitelist")" = 1700
    check "$u: incoming.log created 1700 (umask 077)" test "$(stat -c %a "$h/.halvo/incoming.log")" = 1700
done

# An account whose Maildir a mail reader made before halvo: halvo never
# completes an existing Maildir, so the administrator adds ".Pending" (the
# README's step) before the first mail, which is then deferred into it.
cy_home=$(home_of $cy)
runuser -u $cy -- bash -c 'umask 077 && mkdir -p ~/Maildir/cur ~/Maildir/new ~/Maildir/tmp'
for d in .Pending .Pending/cur .Pending/new .Pending/tmp; do
    install -d -m 0700 -o $cy -g "$(id -gn $cy)" "$cy_home/Maildir/$d"
done
s0c="M0c $tok into a Maildir made before halvo"
mail_case sendmail m0c "$s0c" "Welcome <welcome@example.net>" welcome@example.net $cy:defer
check "$cy: tree owned by the account" owned_by_account $cy
check "$cy: .Pending and its folders 0700" \
    test "$(stat -c %a "$cy_home/Maildir/.Pending" "$cy_home/Maildir/.Pending/"{cur,new,tmp} | sort -u)" = 700

# Postfix passes USER, so a delivery waits for the account's own lock file.
own_lock=/tmp/halvo.lock.$ann
rm -f "$own_lock"
runuser -u $ann -- bash -c "umask 0; exec flock '$own_lock' sleep 4" &
holder=$!
own_lock_held() { [[ -e $own_lock ]] && ! flock -n "$own_lock" true 2>/dev/null; }
if wait_for 10 own_lock_held; then
    s0b="M0b $tok while the lock is held"
    write_mail "$work/m0b" "Welcome <welcome@example.net>" "$ann@localhost" "$s0b" "wait for it"
    send_sendmail "welcome@example.net" "$work/m0b" "$ann@localhost"
    sleep 2
    check "postfix: delivery waits while $own_lock is held" bash -c "! grep -qF '$s0b' '$(log_of $ann)'"
    expect $ann "$s0b" defer
else
    bad "could not hold $own_lock as $ann"
fi
wait "$holder" 2>/dev/null

# The users write their lists, as themselves: one pattern a line.
write_list() { # USER LIST LINES...
    local u=$1 list=$2
    shift 2
    printf '%s\n' "$@" | runuser -u "$u" -- tee "$(home_of "$u")/.halvo/lists/$list" >/dev/null
}
write_list $ann whitelist 'friend@example\.org'
write_list $ann blacklist 'spam@example\.org'
write_list $ann bouncelist 'bouncer@example\.org'
write_list $bob whitelist 'mailer-daemon@.*' 'colleague@example\.org'
write_list $bob blacklist 'friend@example\.org'
printf 'debug-webserver=true\n' | runuser -u $bob -- tee "$bob_home/.halvo/config" >/dev/null

s1="M1 $tok from a friend"
s2="M2 $tok from a stranger"
s3="M3 $tok R&D <review> for bob"
s5="M5 $tok spam for ann"
s4="M4 $tok bounce me"
mail_case sendmail m1 "$s1" "A Friend <friend@example.org>" friend@example.org $ann:accept $bob:drop
mail_case smtp m2 "$s2" "stranger@example.net" stranger@example.net $ann:defer $bob:defer
mail_case smtp m3 "$s3" "Colleague <colleague@example.org>" colleague@example.org $bob:accept
mail_case smtp m5 "$s5" "Spammer <spam@example.org>" spam@example.org $ann:drop
# A bounce: Postfix returns the mail to the envelope sender, halvobob, whose
# white list lets Postfix's report in.
mail_case sendmail m4 "$s4" "Bouncer <bouncer@example.org>" $bob@localhost $ann:bounce
report_subject="Undelivered Mail Returned to Sender"
wait_for 60 has_record $bob "$report_subject"
check "$bob: Postfix's report recorded as accept" test "$(statuses $bob "$report_subject")" = accept
report=$(files_with $bob Maildir/new "$s4" | head -1)
check "$bob: Postfix's report in Maildir/new" test -n "$report"
if [[ -n $report ]]; then
    check "$bob: report names the bounced recipient" grep -qF "$ann@" "$report"
    check "$bob: report says the command died with status 255" grep -qiE 'status 255' "$report"
    cp "$report" "$art/bounce-report.eml"
fi

# What the delivery chain put in front of the mail, and what reached the Maildir.
delivered=$(files_with $ann Maildir/new "Subject: $s1" | head -1)
if [[ -n $delivered ]]; then
    cp "$delivered" "$art/delivered-m1.eml"
    check "$ann: delivered M1 keeps its body" grep -qxF "body of m1" "$delivered"
    check "$ann: delivered M1 has Postfix's Delivered-To" grep -qi "^Delivered-To: $ann@" "$delivered"
    check "$ann: delivered M1 does not start with the mbox From line" bash -c "head -1 '$delivered' | grep -qv '^From '"
    note "first line of the delivered M1: $(head -1 "$delivered")"
fi
check "$ann: M1 record has the From header's value" \
    grep -qxF 'From: "A Friend" <friend@example.org>' "$(log_of $ann)"
for u in $ann $bob; do
    check "$u: everything still owned by the account" owned_by_account "$u"
done

# --- halvo-pending, run by the account -------------------------------------------
pending_check() { # USER SUBJECT...
    local u=$1 out status h n
    shift
    h=$(home_of "$u")
    out=$(runuser -l "$u" -c "$pending_bin -n" 2>"$work/pending.err")
    status=$?
    echo "$out" >"$art/$u-pending.txt"
    check "$u: halvo-pending -n exits 0" test "$status" = 0
    n=$(find "$h/Maildir/.Pending/new" -type f | wc -l)
    check "$u: halvo-pending lists $n deferred mails" test "$(grep -c . <<<"$out")" = "$n"
    while read -r f; do
        check "$u: halvo-pending lists $f" grep -qF "$f, " <<<"$out"
    done < <(find "$h/Maildir/.Pending/new" -type f -printf '%f\n')
    for s in "$@"; do
        check "$u: halvo-pending shows \"$s\"" grep -qF ", $s, " <<<"$out"
    done
    check "$u: pending.log kept with -n" test -f "$h/.halvo/pending.log"
    local again
    again=$(runuser -l "$u" -c "$pending_bin")
    check "$u: halvo-pending without -n prints the same" test "$again" = "$out"
    check "$u: pending.log removed" test ! -e "$h/.halvo/pending.log"
    check "$u: the deferred mails stay in .Pending" test "$(find "$h/Maildir/.Pending/new" -type f | wc -l)" = "$n"
    check "$u: halvo-pending afterwards prints nothing" test -z "$(runuser -l "$u" -c "$pending_bin")"
}
pending_check $ann "$s0" "$s2"
pending_check $bob "$s0" "$s2"

# --- Apache: a separate instance on loopback, basic authentication ---------------
# An instance left running by a killed earlier run goes first.
stale=$(cat /var/run/apache2-halvoe2e/apache2.pid 2>/dev/null)
if [[ -n $stale ]] && kill -0 "$stale" 2>/dev/null; then
    kill -TERM "$stale"
    wait_for 20 bash -c "! kill -0 $stale 2>/dev/null" || kill -KILL "$stale"
fi
for d in /var/log /var/run /var/lock; do rm -rf "$d/apache2-halvoe2e"; done
rm -rf "$aconf"
cp -a /etc/apache2 "$aconf"
mkdir -p /var/log/apache2-halvoe2e
printf 'Listen 127.0.0.1:%s\n' "$port" >"$aconf/ports.conf"
rm -f "$aconf"/sites-enabled/*
# The configuration that the deployment guide gives, with this install's paths.
sed "s#/usr/local/lib/cgi-bin/halvo-server#$server_bin#; s#/etc/apache2/halvo.htpasswd#$aconf/halvo.htpasswd#" \
    >"$aconf/conf-available/halvo.conf" <<'EOF'
# halvo-server at /halvo/halvo.cgi, and at /cgi-bin/halvo-server for accounts
# whose ~/.halvo/config says debug-webserver=true.
Define HALVO_SERVER /usr/local/lib/cgi-bin/halvo-server
ScriptAlias /halvo/halvo.cgi ${HALVO_SERVER}
ScriptAlias /cgi-bin/halvo-server ${HALVO_SERVER}
<LocationMatch "^/(halvo/halvo\.cgi|cgi-bin/halvo-server)(/|$)">
    AuthType Basic
    AuthName "halvo"
    AuthBasicProvider file
    AuthUserFile /etc/apache2/halvo.htpasswd
    Require valid-user
</LocationMatch>
EOF
# The guide must show the configuration tested here.
src=$(cd "$here/../.." && pwd)
guide=$(grep -l 'Define HALVO_SERVER' "$src/README.md" "$src/docs/deployment.md" 2>/dev/null | head -1)
if [[ -n $guide ]]; then
    check "guide: $(basename "$guide") shows the tested Apache configuration" \
        diff <(sed -n '/^# halvo-server at/,/^<\/LocationMatch>/p' "$guide") \
        <(sed -n '/^# halvo-server at/,/^<\/LocationMatch>/p' "$0")
else
    bad "guide: no deployment guide with the Apache configuration found"
fi
APACHE_CONFDIR=$aconf a2enmod -q cgid >/dev/null || die "a2enmod cgid failed"
APACHE_CONFDIR=$aconf a2enconf -q halvo >/dev/null || die "a2enconf halvo failed"
htpasswd -c -b -B "$aconf/halvo.htpasswd" $ann "$ann_pw" 2>/dev/null || die "htpasswd failed"
htpasswd -b -B "$aconf/halvo.htpasswd" $bob "$bob_pw" 2>/dev/null || die "htpasswd failed"
chown root:www-data "$aconf/halvo.htpasswd"
chmod 640 "$aconf/halvo.htpasswd"
APACHE_CONFDIR=$aconf apache2ctl configtest >"$art/apache-configtest.log" 2>&1 ||
    die "apache configtest failed (see $art/apache-configtest.log)"
APACHE_CONFDIR=$aconf timeout 30 apache2ctl start >"$art/apache-start.log" 2>&1 ||
    die "apache start failed (see $art/apache-start.log)"
apache_started=1
http_up() { curl -s -o /dev/null --max-time 2 "$base/"; }
wait_for 30 http_up || die "apache does not answer on $base"
check "apache: listens on loopback only" \
    bash -c "ss -Hltn 'sport = :$port' | awk '{print \$4}' | grep -v -E '^127\\.' | wc -l | grep -qx 0"
check "apache: runs the CGI as www-data" \
    bash -c "ps -o user= -C apache2 | grep -qx www-data"

# fetch NAME URL [USER:PASSWORD]: body to $work/NAME, prints the status code.
fetch() {
    local auth=()
    [[ -n ${3:-} ]] && auth=(-u "$3")
    curl -s --max-time 30 -o "$work/$1" -w '%{http_code}' "${auth[@]}" "$2"
}
body() { cat "$work/$1"; }

for url in /halvo/halvo.cgi/ /halvo/halvo.cgi/?log /cgi-bin/halvo-server/?log; do
    check "web: $url without credentials is 401" test "$(fetch anon "$base$url")" = 401
    check "web: $url with a wrong password is 401" test "$(fetch wrong "$base$url" "$ann:nope")" = 401
done
check "web: ann's password does not open bob's account" \
    test "$(fetch cross "$base/halvo/halvo.cgi/" "$bob:$ann_pw")" = 401

web_account() { # USER PASSWORD PREFIX OTHER-USER OWN-SUBJECTS|... OTHER-SUBJECTS|...
    local u=$1 pw=$2 pfx=$3 other=$4 h
    h=$(home_of "$u")
    IFS='|' read -r -a own <<<"$5"
    IFS='|' read -r -a others <<<"$6"
    check "web $u: menu is 200" test "$(fetch "$u-menu" "$base/halvo/halvo.cgi/" "$u:$pw")" = 200
    check "web $u: menu shows HOME: $h" grep -qF "HOME: $h</h1>" "$work/$u-menu"
    check "web $u: menu links to $pfx/?log" grep -qF "window.location.href='$pfx/?log';" "$work/$u-menu"
    check "web $u: menu names no other account" bash -c "! grep -qF '$other' '$work/$u-menu'"
    check "web $u: log is 200" test "$(fetch "$u-log" "$base$pfx/?log" "$u:$pw")" = 200
    check "web $u: log shows $h/.halvo/incoming.log" \
        grep -qF "ORVEK List File: \"$h/.halvo/incoming.log\"</h1>" "$work/$u-log"
    for s in "${own[@]}"; do
        local escaped
        escaped=$(sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g' <<<"$s")
        check "web $u: log shows \"$s\"" grep -qxF "Subject: $escaped" "$work/$u-log"
    done
    for s in "${others[@]}"; do
        check "web $u: log does not show \"$s\"" bash -c "! grep -qF -- \"\$1\" '$work/$u-log'" _ "$s"
    done
    check "web $u: log names no other account" bash -c "! grep -qF '$other' '$work/$u-log'"
    check "web $u: pending page is 200" test "$(fetch "$u-pending" "$base$pfx/?pending" "$u:$pw")" = 200
    check "web $u: pending page heading" grep -qF "<p><h1>ORVEK Pending</h1></p>" "$work/$u-pending"
    check "web $u: halvo.log owned by the account" \
        test "$(stat -c %U:%G "$h/.halvo/halvo.log" 2>/dev/null)" = "$u:$u"
    check "web $u: halvo.log traced the log request" grep -qxF "DEBUG:  queryString = 'log'" "$h/.halvo/halvo.log"
    cp "$work/$u-menu" "$art/$u-menu.html"
    cp "$work/$u-log" "$art/$u-log.html"
}
web_account $ann "$ann_pw" /halvo/halvo.cgi $bob "$s1|$s2|$s4|$s5" "$s3|$report_subject"
web_account $bob "$bob_pw" /cgi-bin/halvo-server $ann "$s1|$s2|$s3|$report_subject" "$s4|$s5"

# The setuid program itself: root is never taken on, and a local account that
# starts it gets neither REMOTE_USER nor another account's HOME honoured.
htpasswd -b -B "$aconf/halvo.htpasswd" root "$ann_pw" 2>/dev/null
code=$(fetch root "$base/halvo/halvo.cgi/" "root:$ann_pw")
check "web: REMOTE_USER=root is refused (status $code)" test "$code" = 500
check "web: ... and shows no page" bash -c "! grep -qF 'HOME:' '$work/root'"
htpasswd -D "$aconf/halvo.htpasswd" root 2>/dev/null
chgrp $ann "$server_bin" && chmod 4750 "$server_bin"  # let ann start it for this check
out=$(runuser -u $ann -- env REMOTE_USER=$bob QUERY_STRING=log REQUEST_METHOD=GET "$server_bin" 2>"$work/direct.err")
status=$?
check "direct: $ann with REMOTE_USER=$bob is refused (status $status)" test "$status" = 255 -a -z "$out"
note "its message: $(head -1 "$work/direct.err")"
out=$(runuser -u $ann -- env -u REMOTE_USER HOME="$bob_home" QUERY_STRING=log REQUEST_METHOD=GET "$server_bin" 2>"$work/direct.err")
status=$?
check "direct: $ann with HOME=$bob_home is refused (status $status)" test "$status" = 255 -a -z "$out"
note "its message: $(head -1 "$work/direct.err")"
setuid_step || bad "setuid step after the direct checks"

# A request takes the account's own lock file: one that another account holds
# under the old shared name stops nothing, while a hold on the account's own
# lock makes the request wait for it.
rm -f "$shared_lock"
runuser -u $bob -- bash -c "umask 0; exec flock '$shared_lock' sleep 20" &
holder=$!
lock_held() { [[ -e $1 ]] && ! flock -n "$1" true 2>/dev/null; }
if wait_for 10 lock_held "$shared_lock"; then
    code=$(fetch shared "$base/halvo/halvo.cgi/" "$ann:$ann_pw")
    check "web: $ann's request is served while $bob holds $shared_lock" test "$code" = 200
    check "web: ... and shows $ann's menu" grep -qF "HOME: $ann_home</h1>" "$work/shared"
else
    bad "web: could not hold $shared_lock as $bob"
fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
rm -f "$shared_lock"
ann_web_lock=/tmp/halvo.lock.$ann
rm -f "$ann_web_lock"
runuser -u $bob -- bash -c "umask 0; exec flock '$ann_web_lock' sleep 3" &
holder=$!
if wait_for 10 lock_held "$ann_web_lock"; then
    code=$(fetch own "$base/halvo/halvo.cgi/" "$ann:$ann_pw")
    check "web: $ann's request waits for $ann_web_lock and then succeeds" test "$code" = 200
    check "web: ... and shows $ann's menu" grep -qF "HOME: $ann_home</h1>" "$work/own"
else
    bad "web: could not hold $ann_web_lock as $bob"
fi
wait "$holder" 2>/dev/null

# A system account is never served, and a request body is dropped unused.
htpasswd -b -B "$aconf/halvo.htpasswd" mail "$ann_pw" 2>/dev/null
code=$(fetch sysacct "$base/halvo/halvo.cgi/" "mail:$ann_pw")
check "web: REMOTE_USER=mail is refused (status $code)" test "$code" = 500
check "web: ... and nothing is created in /var/mail" test ! -e /var/mail/.halvo -a ! -e /var/mail/Maildir
htpasswd -D "$aconf/halvo.htpasswd" mail 2>/dev/null
code=$(curl -s --max-time 30 -o "$work/post" -w '%{http_code}' -u "$ann:$ann_pw" \
    --data-binary 'a=b' "$base/halvo/halvo.cgi/?log")
check "web: a POST is served as a GET of its query string (status $code)" test "$code" = 200
check "web: ... the log page" grep -qF "$ann_home/.halvo/incoming.log" "$work/post"
check "web: halvo.log created 0600 under Apache's umask" test "$(stat -c %a "$ann_home/.halvo/halvo.log")" = 600

# Both accounts at once: every answer is the asker's own page. Each fetch is
# bounded by curl's own time limit.
pids=()
for i in 1 2 3 4 5 6; do
    fetch "par-ann-$i" "$base/halvo/halvo.cgi/?log" "$ann:$ann_pw" >"$work/par-ann-$i.code" &
    pids+=($!)
    fetch "par-bob-$i" "$base/cgi-bin/halvo-server/?log" "$bob:$bob_pw" >"$work/par-bob-$i.code" &
    pids+=($!)
done
wait "${pids[@]}"
par_ok=1
for i in 1 2 3 4 5 6; do
    [[ $(cat "$work/par-ann-$i.code") == 200 ]] && grep -qF "$ann_home/.halvo/incoming.log" "$work/par-ann-$i" &&
        ! grep -qF $bob "$work/par-ann-$i" || par_ok=0
    [[ $(cat "$work/par-bob-$i.code") == 200 ]] && grep -qF "$bob_home/.halvo/incoming.log" "$work/par-bob-$i" &&
        ! grep -qF $ann "$work/par-bob-$i" || par_ok=0
done
check "web: 12 simultaneous requests of both accounts each get their own log" test "$par_ok" = 1

# --- Chromium --------------------------------------------------------------------
browser() { # USER PASSWORD PREFIX MUST-SEE-JSON MUST-NOT-SEE-JSON
    cat >"$work/browser-$1.json" <<EOF
{ "base": "$base", "prefix": "$3", "user": "$1", "password": "$2",
  "home": "$(home_of "$1")", "shots": "$art", "mustSee": $4, "mustNotSee": $5 }
EOF
    (cd "$nodedir" && timeout 180 node browser.mjs "$work/browser-$1.json") >"$work/browser-$1.out" 2>&1
    local status=$?
    cat "$work/browser-$1.out"
    grep -q '^ok   - ' "$work/browser-$1.out" && passed=$((passed + $(grep -c '^ok   - ' "$work/browser-$1.out")))
    failed=$((failed + $(grep -c '^FAIL - ' "$work/browser-$1.out")))
    check "browser $1: run ends cleanly" test "$status" = 0
}
json() { node -e 'console.log(JSON.stringify(process.argv.slice(1)))' -- "$@"; }
browser $ann "$ann_pw" /halvo/halvo.cgi \
    "$(json "Subject: $s1" 'From: "A Friend" <friend@example.org>' "Status: accept" "Subject: $s4" "Status: bounce")" \
    "$(json "$s3" "$report_subject" $bob)"
browser $bob "$bob_pw" /cgi-bin/halvo-server \
    "$(json "Subject: $s3" "Subject: $report_subject" "Status: drop")" \
    "$(json "$s4" "$s5" $ann)"

# --- A delivery that cannot be stored stays in Postfix's queue -------------------
s7="M7 $tok while tmp is broken"
chmod 000 "$ann_home/Maildir/tmp"
write_mail "$work/m7" "A Friend <friend@example.org>" "$ann@localhost" "$s7" "try again later"
check "smtp: M7 accepted by postfix" send_smtp "friend@example.org" "$work/m7" "$ann@localhost"
deferred_in_queue() { postqueue -j 2>/dev/null | grep -q "\"queue_name\": *\"deferred\".*$ann@"; }
check "postfix: M7 deferred in the queue (status 75)" wait_for 60 deferred_in_queue
postqueue -j >"$art/queue-while-broken.json" 2>/dev/null
reason=$(node -e '
    for (const l of require("fs").readFileSync(0, "utf8").split("\n").filter(Boolean))
        for (const r of JSON.parse(l).recipients) if (r.delay_reason) console.log(r.delay_reason);
    ' <"$art/queue-while-broken.json" | head -1)
note "Postfix's reason: $reason"
check "postfix: the reason is the filter's \"Halvo error: \"" grep -qF "Halvo error: " <<<"$reason"
check "$ann: M7 not stored while tmp is broken" test "$(count_with $ann Maildir "Subject: $s7")" = 0
chmod 700 "$ann_home/Maildir/tmp"
postqueue -f
stored_m7() { test "$(count_with $ann Maildir/new "Subject: $s7")" = 1; }
check "$ann: M7 delivered to Maildir/new after the fault is cleared" wait_for 90 stored_m7
check "postfix: queue empty again" wait_for 60 queue_empty
check "$ann: M7's last record is accept" test "$(statuses $ann "$s7" | tail -1)" = accept
check "$ann: each attempt at M7 left a record" test "$(statuses $ann "$s7" | grep -c .)" -ge 2
check "$ann: everything still owned by the account" owned_by_account $ann

# A list line that is no valid pattern: nothing recorded or stored, and the
# sender gets Postfix's report with the filter's message.
s8="M8 $tok while a pattern is broken"
write_list $ann blacklist 'spam@example\.org' 'broken[pattern'
write_mail "$work/m8" "Someone <someone@example.net>" "$ann@localhost" "$s8" "bad list"
check "sendmail: M8 accepted by postfix" send_sendmail "$bob@localhost" "$work/m8" "$ann@localhost"
report_m8() { files_with $bob Maildir/new "$s8" | grep -q .; }
check "$bob: Postfix's report on M8 in Maildir/new" wait_for 60 report_m8
report=$(files_with $bob Maildir/new "$s8" | head -1)
check "$bob: the report carries \"Halvo Match error: \"" grep -qF "Halvo Match error: " "$report"
check "$ann: M8 not recorded" bash -c "! grep -qF '$s8' '$(log_of $ann)'"
check "$ann: M8 stored nowhere" test "$(count_with $ann Maildir "Subject: $s8")" = 0
[[ -n $report ]] && cp "$report" "$art/bounce-report-bad-pattern.eml"

# No program crashed along the way, nor did a sanitizer build report anything.
crash='died with signal|AddressSanitizer|LeakSanitizer|runtime error:|Segmentation fault'
check "postfix: no delivery crashed" bash -c "! grep -qE '$crash' '$maillog'"
check "apache: no CGI run crashed" bash -c "! grep -qE '$crash' /var/log/apache2-halvoe2e/error.log"

exit 0
