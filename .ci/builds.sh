#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# CI for the builds beside the default one: without GoogleTest, as with
# g++ and CMake alone, and static, for containers that have no C library.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/programs.sh

fail()
{
	echo "builds: $*"
	exit 1
}

# Without GoogleTest: configuring says that the tests are off, the rest
# builds, and the quick start runs.
log=$(cmake -S . -B build-nogtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
	{ echo "$log"; fail "configuring without GoogleTest failed"; }
grep -q 'GoogleTest not found: the unit and process tests are off' <<<"$log" ||
	{ echo "$log"; fail "configuring without GoogleTest did not say that the tests are off"; }
cmake --build build-nogtest -j2
for target in "${programs[@]}" examples/watch examples/eintr_pipe bench/brivet_bench; do
	[ -x "build-nogtest/$target" ] || fail "without GoogleTest, $target was not built"
done
build-nogtest/examples/watch && build-nogtest/examples/eintr_pipe

cmake -S . -B build-static -DBRIVET_STATIC=ON -DBUILD_TESTING=OFF -DBRIVET_BENCH=OFF \
	-DBRIVET_EXAMPLES=OFF >/dev/null
# Without the examples, their targets are not even declared.
if cmake --build build-static --target help | grep -E -q '\<(watch|eintr_pipe)\>'; then
	fail "with -DBRIVET_EXAMPLES=OFF the examples are still built"
fi
cmake --build build-static -j2 --target "${programs[@]}"
for program in "${programs[@]}"; do
	if readelf -lW "build-static/$program" | grep -q 'program interpreter'; then
		fail "static $program has a program interpreter"
	fi
	if readelf -dW "build-static/$program" | grep -q NEEDED; then
		fail "static $program needs shared libraries"
	fi
done

# brivet alone in an empty root: the usage text and status 255, and
# signals to its parent.
chroot=(chroot)
[ "$(id -u)" -eq 0 ] || chroot=(unshare --user --map-root-user chroot)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cp build-static/brivet "$root/"
want=$(build-nogtest/brivet 2>&1 || true)
rc=0
got=$("${chroot[@]}" "$root" /brivet 2>&1) || rc=$?
[ "$rc" -eq 255 ] || fail "static brivet in an empty root: status $rc, wanted 255"
[ "$got" = "$want" ] || { echo "$got"; fail "static brivet in an empty root: not the usage text"; }
# shellcheck disable=SC2016 # expanded by the inner shell
timeout 10 sh -c 'n=0; trap "n=\$((n + 1))" USR1
	"$@" /brivet 100000 10 & pid=$!
	while [ $n -lt 3 ]; do wait $pid; done
	kill $pid; echo "builds: static brivet in an empty root: usage and status 255; $n signals to its parent"' \
	sh "${chroot[@]}" "$root" || fail "static brivet in an empty root sent no signals"
