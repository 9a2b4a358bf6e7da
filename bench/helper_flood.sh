#!/usr/bin/env bash
# The root helper under floods of one local user (root; by hand or through run.sh, never in the
# test suite). Makes two users and a loop drive for each, starts the helper on a socket of its
# own, and measures:
#   1. another user's wait for `version` (and a scan) while the first holds 19,000 descriptors on
#      their drive and sends four scans whose answers (4 MB each) it never reads;
#   2. a third user's (root's) wait for `version` and the helper's peak resident memory while
#      both users send eight scans at once of their drives, whose 19,000 descriptors each have a
#      4,020-byte path (77 MB of lsof output each), and never read the answers;
#   3. the size of the helper's log after ten seconds of refused requests from eight threads;
#   4. another user's wait for `version` while the first keeps 200 connections open that never
#      finish a request (silent, half-sent, trickling), each reopened as soon as it is closed;
#   5. another user's round trips (`version`, 300 in a row, each on a new connection as the app
#      makes them, timed inside the client), p50/p90/p99/max: quiet, with the CPUs busy (three
#      busy loops per core), and busy while one or two other users ask as fast as they can (200
#      threads each: connect, ask, read the answer, again) or open connections as fast as they
#      can (eight threads each, each connection sending a request it never reads).
# Everything it made is removed on exit.
#   bench/helper_flood.sh <folder with QuorvelHelper, quorvel-test-helper-client, quorvel-test-holder>
#                         [section numbers to run, e.g. "5"; all by default]
set -uo pipefail

bin="$(cd "${1:?folder of the built programs}" && pwd)"
sections="${2:-1 2 3 4 5}"
want() { [[ " $sections " == *" $1 "* ]]; }
helper="$bin/QuorvelHelper"
client="$bin/quorvel-test-helper-client"
holder="$bin/quorvel-test-holder"
work="$(mktemp -d /tmp/quorvel-flood-XXXXXX)"
chmod 755 "$work"
a="qflooda$$"
b="qfloodb$$"
c="qfloodc$$"
pids=()
loops=()
mounts=()

cleanup() {
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; rmdir "$m" "$(dirname "$m")" 2>/dev/null; done
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
    userdel "$a" 2>/dev/null
    userdel "$b" 2>/dev/null
    userdel "$c" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

useradd -M -N -s /usr/sbin/nologin "$a"
useradd -M -N -s /usr/sbin/nologin "$b"
useradd -M -N -s /usr/sbin/nologin "$c"
ua=$(id -u "$a")
ub=$(id -u "$b")
uc=$(id -u "$c")

drive() { # user label size
    truncate -s "$3" "$work/$2.img"
    mkfs.ext4 -q -L "$2" "$work/$2.img"
    local loop
    loop=$(losetup -f --show "$work/$2.img")
    loops+=("$loop")
    mkdir -p "/media/$1/$2"
    mount "$loop" "/media/$1/$2"
    mounts+=("/media/$1/$2")
    chown "$(id -u "$1")" "/media/$1/$2"
}
drive "$a" FLOODA 64M
drive "$b" FLOODB 64M

# A 200-byte path for the first flood, a 4,020-byte one for the second.
short="/media/$a/FLOODA/$(printf 'd%.0s' $(seq 1 180))"
mkdir -p "$short"
echo x >"$short/f.txt"
longpath() { # user label: a file at the end of a 4,020-byte path on that user's drive
    local p="/media/$1/$2"
    for _ in $(seq 1 15); do p="$p/$(printf 'e%.0s' $(seq 1 250))"; done
    mkdir -p "$p"
    p="$p/$(printf 'f%.0s' $(seq 1 $((4020 - ${#p} - 1))))"
    echo x >"$p"
    chown -R "$(id -u "$1")" "/media/$1/$2"
    echo "$p"
}
long=$(longpath "$a" FLOODA)
longb=$(longpath "$b" FLOODB)

socket="$work/helper.sock"
"$helper" --listen "$socket" --app "$client" --log "$work/helper.log" --idle-limit 600 &
hpid=$!
pids+=("$hpid")
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done

as() { # uid program... (always called in a subshell of its own: it ends in exec)
    local uid=$1
    shift
    exec env -i QUORVEL_HELPER_SOCKET="$socket" QUORVEL_HELPER_PATH="$helper" \
        setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}
timed() { # label uid program...
    local label=$1 start end out
    shift
    start=$(date +%s.%N)
    out=$(as "$@" | head -c 40)
    end=$(date +%s.%N)
    printf '%-36s %6.3f s  %s\n' "$label" "$(awk "BEGIN { print $end - $start }")" "$out"
}
wait_ready() { # file
    for _ in $(seq 600); do grep -q ready "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}
scan_a="{\"method\":\"scan\",\"mountPaths\":[\"/media/$a/FLOODA\"]}"

if want 1; then
echo "## 1. four unread 4 MB answers"
timed "another user's version, quiet" "$ub" "$client" version
as "$ua" "$holder" --read-many 19000 "$short/f.txt" >"$work/holder1" &
pids+=($!)
hold1=$!
wait_ready "$work/holder1"
as "$ua" "$client" hold 4 "$scan_a" >"$work/hold1" &
pids+=($!)
flood1=$!
wait_ready "$work/hold1"
timed "another user's version, flood" "$ub" "$client" version
timed "another user's scan, flood" "$ub" "$client" scan "/media/$b/FLOODB"
kill -KILL "$flood1" "$hold1"
wait "$flood1" "$hold1" 2>/dev/null
fi

if want 2; then
echo "## 2. both users: eight scans each of 77 MB of lsof output at once, never read"
scan_b="{\"method\":\"scan\",\"mountPaths\":[\"/media/$b/FLOODB\"]}"
as "$ua" "$holder" --read-many 19000 "$long" >"$work/holder2" &
pids+=($!)
hold2=$!
as "$ub" "$holder" --read-many 19000 "$longb" >"$work/holder2b" &
pids+=($!)
hold2b=$!
wait_ready "$work/holder2"
wait_ready "$work/holder2b"
as "$ua" "$client" hold 8 "$scan_a" >"$work/hold2" &
pids+=($!)
flood2=$!
as "$ub" "$client" hold 8 "$scan_b" >"$work/hold2b" &
pids+=($!)
flood2b=$!
sleep 5
timed "a third user's (root's) version, flood" 0 "$client" version
for _ in $(seq 250); do
    sleep 0.2
    grep VmHWM "/proc/$hpid/status" >"$work/hwm.now" 2>/dev/null && cp "$work/hwm.now" "$work/hwm"
done
echo "helper's peak resident memory: $(awk '{print $2, $3}' "$work/hwm")"
kill -KILL "$flood2" "$hold2" "$flood2b" "$hold2b"
wait "$flood2" "$hold2" "$flood2b" "$hold2b" 2>/dev/null || true
fi

if want 3; then
echo "## 3. ten seconds of refused requests from eight threads"
refused=$(as "$ua" "$client" flood 10 8 \
    "{\"method\":\"terminate\",\"pid\":1,\"startTime\":1,\"startTicks\":1,\"signal\":15,\"mountPaths\":[\"/media/$a/FLOODA\"]}")
echo "answers: $refused; log: $(wc -c <"$work/helper.log") bytes, $(wc -l <"$work/helper.log") lines"
fi

if want 4; then
echo "## 4. 200 connections that never finish a request, reopened when closed"
for shape in silent half trickle; do
    as "$ua" "$client" linger 200 "$shape" >"$work/linger-$shape" &
    pids+=($!)
    linger=$!
    wait_ready "$work/linger-$shape"
    sleep 2
    for round in 1 2 3; do
        timed "another user's version, $shape $round" "$ub" "$client" version
    done
    kill -KILL "$linger"
    wait "$linger" 2>/dev/null || true
done
fi

if want 5; then
echo "## 5. another user's round trips under CPU load (ms; 300 versions in a row)"
rtt() { # label
    local out
    out=$(as "$ub" "$client" rtt 300)
    printf '%-52s %s\n' "$1" "$(sed -e 's/{"answer"://' -e 's/}$//' <<<"$out")"
}
burners=()
burn() { # busy loops: three per core, or QUORVEL_FLOOD_BURNERS
    for _ in $(seq "${QUORVEL_FLOOD_BURNERS:-$((3 * $(nproc)))}"); do
        (while :; do :; done) &
        burners+=($!)
        pids+=($!)
    done
}
stop() { # pids...
    kill -KILL "$@" 2>/dev/null
    wait "$@" 2>/dev/null || true
}
version='{"method":"version"}'
flooders=()
flood() { # uid label client-arguments...: starts the flood in the background, then measures
    local uid=$1 label=$2
    shift 2
    as "$uid" "$client" "$@" >"$work/flood-$uid" &
    pids+=($!)
    flooders+=($!)
    [ "$1" = connect-flood ] && wait_ready "$work/flood-$uid"
    sleep 2
    rtt "$label"
}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
rtt "quiet"
burn
sleep 3
rtt "CPU busy"
# Each of 200 threads connects, asks, reads the answer and connects again, as fast as it can.
flood "$ua" "CPU busy, one user asking as fast as it can" flood 3600 200 "$version"
flood "$uc" "CPU busy, two users asking as fast as they can" flood 3600 200 "$version"
stop "${flooders[@]}"
flooders=()
# Connections opened as fast as they can be, each with a request never read.
flood "$ua" "CPU busy, one user opening connections unread" connect-flood 8
flood "$uc" "CPU busy, two users opening connections unread" connect-flood 8
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
stop "${flooders[@]}" "${burners[@]}"
fi
