#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# CI for reproducible packages: two clean builds of this tree, copied to
# two different directories, with the same SOURCE_DATE_EPOCH and different
# umasks, must give byte-identical .deb and .rpm files. Only what the
# packages hold is built.
set -euo pipefail
cd "$(dirname "$0")/.."

fail()
{
	echo "reproducible: $*"
	exit 1
}

SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The copies get new file times and differ in the depth and the name of
# their paths, as two checkouts would, and in the umask of whoever checks
# out and builds: 022, and the 002 of a shared group.
copies=("$work/a" "$work/second/copy")
umasks=(022 002)
for i in "${!copies[@]}"; do
	dir=${copies[i]}
	(
		umask "${umasks[i]}"
		mkdir -p "$dir"
		git ls-files -z | tar -c --null -T - | tar -x -m --no-same-permissions -C "$dir"
		cmake -S "$dir" -B "$dir/build" -DBUILD_TESTING=OFF -DBRIVET_BENCH=OFF \
			-DBRIVET_EXAMPLES=OFF >/dev/null
		cmake --build "$dir/build" -j2 >/dev/null
		(cd "$dir/build" && cpack -G DEB && cpack -G RPM) >"$dir/cpack.log" 2>&1 ||
			{ cat "$dir/cpack.log"; fail "cpack failed in $dir"; }
	)
	# A second apart, so that a time stamp left unclamped shows.
	sleep 1
done

for pattern in 'brivet_*.deb' 'brivet-*.rpm'; do
	# shellcheck disable=SC2206 # the pattern is meant to expand
	first=(${copies[0]}/build/$pattern)
	# shellcheck disable=SC2206
	second=(${copies[1]}/build/$pattern)
	if [ ${#first[@]} -ne 1 ] || [ ! -f "${first[0]}" ]; then
		fail "no single $pattern in ${copies[0]}/build"
	fi
	if [ ${#second[@]} -ne 1 ] || [ ! -f "${second[0]}" ]; then
		fail "no single $pattern in ${copies[1]}/build"
	fi
	cmp "${first[0]}" "${second[0]}" ||
		fail "${first[0]##*/} differs between builds in ${copies[0]} and ${copies[1]}"
	echo "reproducible: ${first[0]##*/} is byte-identical from both trees, umask 022 and 002 ($(sha256sum <"${first[0]}" | cut -c1-16))"
done
