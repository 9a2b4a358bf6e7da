#!/usr/bin/env bash
# Regenerates the pictures in docs/screenshots/ with Quorvel's screenshot mode: makes a small
# drive from an image file on a loop device, mounts it under /media, holds a file on it open with
# a reader (tail), renders every view light and dark, keeps the menu window and the details window
# of that drive, and removes the drive again. Needs root (loop devices and mounts) and a build
# (bash scripts/run.sh builds one in build-run/, scripts/test.sh in build/); no display is needed.
#   bash scripts/screenshots.sh [path/to/Quorvel]
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-}
if [ -z "$program" ]; then
  program=build-run/bin/Quorvel
  [ -x "$program" ] || program=build/bin/Quorvel
fi
label="Photos Stick"
mount="/media/$label"
target=docs/screenshots

[ "$(id -u)" -eq 0 ] || { echo "screenshots.sh: needs root (loop devices and mounts)" >&2; exit 2; }
[ -x "$program" ] || { echo "screenshots.sh: no program at $program; build first" >&2; exit 2; }
[ ! -e "$mount" ] || { echo "screenshots.sh: $mount exists already; not touching it" >&2; exit 2; }

work=$(mktemp -d)
device=""
reader=""
mounted=0
cleanup() {
    [ -n "$reader" ] && kill "$reader" 2>/dev/null && wait "$reader" 2>/dev/null || true
    [ "$mounted" -eq 1 ] && umount "$mount" || true
    [ -d "$mount" ] && rmdir "$mount" || true
    [ -n "$device" ] && losetup -d "$device" || true
    rm -rf "$work"
}
trap cleanup EXIT

truncate -s 32M "$work/drive.img"
mkfs.ext4 -q -L "$label" "$work/drive.img"
device=$(losetup -f --show "$work/drive.img")
mkdir "$mount"
mount "$device" "$mount"
mounted=1
printf 'Notes for the trip.\n' >"$mount/notes.txt"
tail -f "$mount/notes.txt" >/dev/null &
reader=$!
sleep 0.5

# Private settings, so the pictures show the defaults and not this machine's choices.
XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" \
    "$program" --snapshot "$work/shots" "$mount"

mkdir -p "$target"
for name in menu "readiness-${label// /-}"; do
    for appearance in light dark; do
        cp "$work/shots/$name-$appearance.png" "$target/$name-$appearance.png"
    done
done
echo "screenshots.sh: pictures are in $target/"
