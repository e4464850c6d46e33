#!/usr/bin/env bash
# Installs into a scratch prefix and renders the manual pages; then builds the Debian
# package as a user would, from two clones in different directories and from a
# `git archive` tarball of the same commit, and requires the same bytes; bumps the
# version in a scratch copy and finds it everywhere; checks the package with lintian.
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
# Output is kept in a variable before grep -q reads it: grep -q stops reading early, and
# under pipefail the writer's broken pipe would fail the test.
source=$1
build=$2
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

# Without GoogleTest a plain configure builds and installs the programs and says the
# tests are off; a developer preset, which requires them, fails.
plain=$(cmake -S "$source" -B "$scratch/plain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_INSTALL_PREFIX="$scratch/plain-prefix" 2>&1)
grep -q '^-- Tests off: GoogleTest is not installed' <<<"$plain" || { echo "$plain"; exit 1; }
cmake --build "$scratch/plain" --target install >/dev/null
[ -x "$scratch/plain-prefix/bin/zorv-convert" ] || { echo "a plain build installs no zorv-convert"; exit 1; }
if required=$(cmake -S "$source" -B "$scratch/required" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DZORV_REQUIRE_TESTS=ON 2>&1); then
  echo "configured with the tests required and no GoogleTest"
  exit 1
fi
grep -q 'The tests need GoogleTest: apt-get install libgtest-dev' <<<"$required" || { echo "$required"; exit 1; }

# The source package carries the copyright file itself (a link there is a lintian
# warning); it must say what the installed one says.
cmp -s "$source/debian/copyright" "$source/doc/copyright" ||
  { echo "debian/copyright differs from doc/copyright: copy one over the other"; exit 1; }

version=$(sed -n 's/^project(zorv-convert VERSION \([0-9.]*\) .*/\1/p' "$source/CMakeLists.txt")
# debian/changelog's upstream version, without the Debian revision.
debian_version=$(sed -n '1s/^zorv-convert (\([^)]*\)-[^)-]*).*/\1/p' "$source/debian/changelog")
[ "$version" = "$debian_version" ] ||
  { echo "project() says $version, debian/changelog says ${debian_version:-no upstream version}: add an entry (dch -v $version-1)"; exit 1; }

if ! command -v dpkg-shlibdeps >/dev/null; then
  echo "dpkg-dev is not installed: no package built"
  exit 77
fi
if ! git -C "$source" rev-parse --verify -q HEAD >/dev/null; then
  echo "not a git checkout: the package builds are not compared"
  exit 77
fi

# The README's way: the package preset, then its deb target (cpack); the package's path.
package() {
  local tree=$1
  (cd "$tree" && cmake --preset package >/dev/null && cmake --build --preset package >/dev/null)
  rm -f "$tree"/build/package/*.deb
  (cd "$tree" && cmake --build --preset package --target deb >build/package/cpack.log 2>&1) ||
    { cat "$tree/build/package/cpack.log" >&2; return 1; }
  ls "$tree"/build/package/zorv-convert_*.deb
}

git clone -q "$source" "$scratch/one"
mkdir -p "$scratch/somewhere/else"
git clone -q "$source" "$scratch/somewhere/else/two"
mkdir "$scratch/tarball"
git -C "$source" archive HEAD | tar -x -C "$scratch/tarball"
git clone -q "$source" "$scratch/private"
deb=$(package "$scratch/one")
# A builder whose umask lets nobody else in (077) makes the same package too.
private=$(umask 077 && package "$scratch/private")
for other in "$(package "$scratch/somewhere/else/two")" "$(package "$scratch/tarball")" "$private"; do
  cmp -s "$deb" "$other" || { echo "$other differs from $deb"; exit 1; }
done
modes=$(dpkg-deb -c "$deb" | awk '/^d/ && $1 != "drwxr-xr-x"')
[ -z "$modes" ] || { echo "directories of another mode than 0755: $modes"; exit 1; }
echo "one package from two clones, a tarball and a builder under umask 077: $(basename "$deb")"

copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/zorv-convert/copyright)
grep -q '^License: Expat$' <<<"$copyright" ||
  { echo "the package does not name its licence"; exit 1; }
fields=$(dpkg-deb -f "$deb" Package Section Maintainer Depends Version)
for wanted in "^Package: zorv-convert$" "^Section: utils$" "^Maintainer: .*<.*@.*>" "^Depends: .*libc6" \
  "^Version: $version$"; do
  grep -q "$wanted" <<<"$fields" || { echo "missing in the control file: $wanted"; exit 1; }
done
contents=$(dpkg-deb -c "$deb")
grep -q './usr/share/man/man1/zorv-convert.1.gz' <<<"$contents" || { echo "no manual page in the package"; exit 1; }

if command -v lintian >/dev/null; then
  report=$(lintian --pedantic --display-info --tag-display-limit 0 "$deb" 2>&1 | grep -v '^running with root' || true)
  if [ -n "$report" ]; then
    echo "$report"
    exit 1
  fi
  echo "lintian: ${report:-clean}"
else
  echo "lintian is not installed: package not checked"
fi

# Hardened as the README says. Debian 12's C start files carry no control-flow
# property, so the linker drops the binary's and hardening-check cannot see it: the
# instructions that -fcf-protection plants (endbr64 on x86-64) show it instead.
if command -v hardening-check >/dev/null; then
  mkdir "$scratch/unpacked"
  dpkg-deb -x "$deb" "$scratch/unpacked"
  for program in zorv-convert zorv-statdump; do
    checked=$(hardening-check --nocfprotection "$scratch/unpacked/usr/bin/$program" 2>&1) || { echo "$checked"; exit 1; }
    if [ "$(uname -m)" = x86_64 ]; then
      grep -q endbr64 <<<"$(objdump -d "$scratch/unpacked/usr/bin/$program")" ||
        { echo "$program: built without -fcf-protection"; exit 1; }
    fi
  done
  echo "hardening-check: both programs hardened"
else
  echo "hardening-check is not installed (Debian: devscripts): hardening not checked"
fi

# The source package (3.0 (quilt)): its upstream tarball is the commit's alone, the same
# bytes from another path, under umask 077, in another zone and locale, without debian/;
# dpkg-source builds it beside the Debian tarball, and lintian finds nothing.
(cd "$scratch/one" && debian/orig-tarball HEAD "$scratch" >/dev/null)
mkdir "$scratch/elsewhere"
(cd "$scratch/somewhere/else/two" && umask 077 &&
  TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 debian/orig-tarball HEAD "$scratch/elsewhere" >/dev/null)
orig=zorv-convert_$version.orig.tar.xz
cmp -s "$scratch/$orig" "$scratch/elsewhere/$orig" || { echo "two upstream tarballs of one commit differ"; exit 1; }
listed=$(tar -tJf "$scratch/$orig")
grep -q "^zorv-convert-$version/CMakeLists.txt$" <<<"$listed" || { echo "$orig holds no CMakeLists.txt"; exit 1; }
! grep -q "^zorv-convert-$version/debian/" <<<"$listed" || { echo "$orig holds debian/"; exit 1; }
(cd "$scratch" && dpkg-source -b one >"$scratch/dpkg-source.log" 2>&1) || { cat "$scratch/dpkg-source.log"; exit 1; }
dsc=$(ls "$scratch"/zorv-convert_"$version"-*.dsc)
grep -q '^Format: 3.0 (quilt)$' "$dsc" || { echo "$dsc is not 3.0 (quilt)"; exit 1; }
if command -v lintian >/dev/null; then
  report=$(lintian --pedantic --display-info "$dsc" 2>&1 | grep -v '^running with root' || true)
  [ -z "$report" ] || { echo "$report"; exit 1; }
fi
echo "source package: $(basename "$dsc"), its upstream tarball the same from two clones"

# A version bump in project() alone reaches the changelog, the pages and --version.
sed -i "s/^project(zorv-convert VERSION [0-9.]* /project(zorv-convert VERSION 9.8.7 /" "$scratch/one/CMakeLists.txt"
bumped=$(package "$scratch/one")
case "$bumped" in */zorv-convert_9.8.7_*.deb) ;; *) echo "the bumped package is $bumped"; exit 1 ;; esac
mkdir "$scratch/bumped"
dpkg-deb -x "$bumped" "$scratch/bumped"
changelog=$(gzip -dc "$scratch/bumped/usr/share/doc/zorv-convert/changelog.gz")
[[ $changelog == "zorv-convert (9.8.7) "* ]] || { echo "the changelog does not say 9.8.7"; exit 1; }
for page in zorv-convert zorv-statdump; do
  footer=$(gzip -dc "$scratch/bumped/usr/share/man/man1/$page.1.gz" | head -n 1)
  grep -q '"zorv-convert 9.8.7"' <<<"$footer" || { echo "$page.1 does not say 9.8.7: $footer"; exit 1; }
done
for program in zorv-convert zorv-statdump; do
  said=$("$scratch/one/build/package/$program" --version)
  [ "$said" = "$program 9.8.7" ] || { echo "$program --version says $said"; exit 1; }
done

# The Debian build refuses a project() version that debian/changelog lacks, before it
# configures anything.
if refused=$(cd "$scratch/one" && make -s -f debian/rules override_dh_auto_configure 2>&1); then
  echo "the Debian build went on with project() at 9.8.7 and debian/changelog at $debian_version"
  exit 1
fi
grep -q "project() says 9.8.7, debian/changelog says $debian_version" <<<"$refused" || { echo "$refused"; exit 1; }
if compgen -G "$scratch/one/obj-*" >/dev/null || [ -e "$scratch/one/build/debian" ]; then
  echo "the refused Debian build configured all the same"
  exit 1
fi
echo "the Debian build refuses a version debian/changelog lacks"

