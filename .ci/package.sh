#!/usr/bin/env bash
# CI for what users install: lint the manual page, run the manual's and the
# examples' tests with their tools present, install to a temporary prefix,
# and build the Debian package and check what it holds. Needs the build
# directory that .ci/run made.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v mandoc >/dev/null || need+=(mandoc)
command -v python3 >/dev/null || need+=(python3)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

# The tests that skip without mandoc or python3 run here for real; among
# them manual_lint, which fails on any output of mandoc -Tlint -W warning.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --test-dir build --output-on-failure -j2 -R '^(manual|example)_' --no-tests=error | tee "$log"
if grep -q 'Skipped' "$log"; then
	echo "manual or example tests were skipped"
	exit 1
fi

prefix=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$prefix"' EXIT
cmake --install build --prefix "$prefix"
for file in bin/brivet bin/brivet-run share/man/man1/brivet.1 share/man/man1/brivet-run.1; do
	[ -f "$prefix/$file" ] || { echo "install lacks $file"; exit 1; }
done
for program in brivet brivet-run; do
	[ -x "$prefix/bin/$program" ] || { echo "installed $program is not executable"; exit 1; }
done
# Installed, brivet-run finds the brivet beside it, with no BRIVET and no PATH.
status=0
env -u BRIVET PATH=/nonexistent "$prefix/bin/brivet-run" 1000 USR1 /bin/sh -c 'exit 3' || status=$?
[ "$status" -eq 3 ] || { echo "installed brivet-run: status $status, wanted 3"; exit 1; }

rm -f build/brivet_*.deb
(cd build && cpack -G DEB)
deb=$(ls build/brivet_*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/brivet ./usr/bin/brivet-run ./usr/share/man/man1/brivet.1 \
	./usr/share/man/man1/brivet-run.1; do
	grep -q " $file\$" <<<"$contents" || { echo "$deb lacks $file"; exit 1; }
done
dpkg-deb -f "$deb" Package Version Depends
echo "$deb holds brivet, brivet-run and their manual pages"
