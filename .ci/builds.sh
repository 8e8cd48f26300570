#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# CI for the builds beside the default one: without GoogleTest, as with
# g++ and CMake alone; static, for containers that have no C library;
# without brivet-hunt, on a machine without nlohmann-json; and for aarch64
# with Debian's cross compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/programs.sh

command -v aarch64-linux-gnu-g++ >/dev/null || {
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y g++-aarch64-linux-gnu
}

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

# Without brivet-hunt, on a machine as if it had no nlohmann-json: brivet
# and brivet-run build, nothing of brivet-hunt's is built or installed, and
# the tests left pass.
log=$(cmake -S . -B build-nohunt -DBRIVET_HUNT=OFF -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON \
	-DBRIVET_BENCH=OFF 2>&1) || { echo "$log"; fail "configuring without brivet-hunt failed"; }
cmake --build build-nohunt -j2
for program in brivet brivet-run; do
	[ -x "build-nohunt/$program" ] || fail "without brivet-hunt, $program was not built"
done
[ ! -e build-nohunt/brivet-hunt ] || fail "with -DBRIVET_HUNT=OFF, brivet-hunt was built"
if ctest --test-dir build-nohunt -N | grep -F 'brivet-hunt.'; then
	fail "with -DBRIVET_HUNT=OFF, brivet-hunt's tests are still declared"
fi
ctest --test-dir build-nohunt --output-on-failure -j2 --no-tests=error ||
	fail "without brivet-hunt, tests failed"
nohunt=$(mktemp -d)
cmake --install build-nohunt --prefix "$nohunt" >/dev/null
if find "$nohunt" -name '*brivet-hunt*' | grep .; then
	rm -rf "$nohunt"
	fail "with -DBRIVET_HUNT=OFF, the install has brivet-hunt's files"
fi
rm -rf "$nohunt"

# For aarch64 with the cross compiler, so that the aarch64 side of the
# register reading (brivet-run -c's preload library) compiles, warnings as
# errors: brivet, brivet-run and the library, no tests, which the build
# machine cannot run.
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=packaging/aarch64-linux-gnu.cmake \
	-DBRIVET_HUNT=OFF -DBUILD_TESTING=OFF -DBRIVET_BENCH=OFF -DBRIVET_EXAMPLES=OFF \
	-DBRIVET_WERROR=ON >/dev/null
cmake --build build-aarch64 -j2 --target brivet brivet-run brivet-preload
for object in build-aarch64/brivet build-aarch64/brivet-run \
	build-aarch64/lib/brivet/preload/libbrivet-preload.so; do
	readelf -hW "$object" | grep -q 'Machine: *AArch64' || fail "$object is not built for aarch64"
done
echo "builds: brivet, brivet-run and the preload library build for aarch64"
