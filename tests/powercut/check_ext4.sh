#!/usr/bin/env bash
# Whether a crash state of an ext4 image holds: e2fsck repairs it (its journal replayed)
# to clean, and STATECHO.DAT is the whole old file ($OLD) or the whole new one ($NEW).
#   OLD=old.dat NEW=new.dat check_ext4.sh IMAGE
set -uo pipefail
image=$1
e2fsck -fy "$image" >/dev/null 2>&1
[ $? -le 1 ] || exit 1
got=$(mktemp)
trap 'rm -f "$got"' EXIT
debugfs -R "dump /STATECHO.DAT $got" "$image" >/dev/null 2>&1 || exit 1
cmp -s "$got" "$OLD" || cmp -s "$got" "$NEW"
