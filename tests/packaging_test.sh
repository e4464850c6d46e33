#!/usr/bin/env bash
# Installs into a scratch prefix, renders the manual pages, builds the Debian package
# and checks it with lintian where that is installed.
#   packaging_test.sh BUILD_DIR
set -euo pipefail
# Output is kept in a variable before grep -q reads it: grep -q stops reading early, and
# under pipefail the writer's broken pipe would fail the test.
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
for file in bin/zorv-convert bin/zorv-statdump share/man/man1/zorv-convert.1 share/man/man1/zorv-statdump.1 \
  share/doc/zorv-convert/copyright; do
  [ -f "$scratch/prefix/$file" ] || { echo "not installed: $file"; exit 1; }
done

if command -v man >/dev/null; then
  for page in zorv-convert zorv-statdump; do
    warnings=$(man --warnings -l "$scratch/prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page.1: $warnings"; exit 1; }
    rendered=$(man -l "$scratch/prefix/share/man/man1/$page.1" 2>/dev/null)
    grep -q 'EXIT STATUS' <<<"$rendered" ||
      { echo "$page.1 does not render"; exit 1; }
  done
else
  echo "man is not installed: pages not rendered"
fi

if ! command -v dpkg-shlibdeps >/dev/null; then
  echo "dpkg-dev is not installed: no package built"
  exit 77
fi
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(ls "$scratch"/zorv-convert_*.deb)
# A second package of the same build must be the same bytes.
mkdir "$scratch/again"
(cd "$scratch/again" && cpack -G DEB --config "$build/CPackConfig.cmake" >/dev/null)
cmp -s "$deb" "$scratch/again/$(basename "$deb")" || { echo "two package builds differ"; exit 1; }
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zorv-convert/copyright)
grep -q '^License: Expat$' <<<"$copyright" ||
  { echo "the package does not name its licence"; exit 1; }
fields=$(dpkg-deb -f "$deb" Package Section Maintainer Depends)
for wanted in "^Package: zorv-convert$" "^Section: utils$" "^Maintainer: .*<.*@.*>" "^Depends: .*libc6"; do
  grep -q "$wanted" <<<"$fields" || { echo "missing in the control file: $wanted"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
grep -q './usr/share/man/man1/zorv-convert.1.gz' <<<"$contents" || { echo "no manual page in the package"; exit 1; }
if command -v lintian >/dev/null; then
  report=$(lintian --pedantic --tag-display-limit 0 "$deb" 2>/dev/null || true)
  if grep -qE '^[EW]:|hardening' <<<"$report"; then
    echo "$report"
    exit 1
  fi
  echo "lintian: ${report:-clean}"
else
  echo "lintian is not installed: package not checked"
fi
