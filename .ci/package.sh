#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# CI for what users install: lint the manual pages, run the manual's, the
# examples' and the completion's tests with their tools present, check
# that a build with no build type named has no debug information, install
# to a temporary prefix with --strip (the pages plain, no copyright file or
# changelog), build CPack's Debian package and RPM and check what they hold, and run lintian over the Debian package and
# rpmlint over the RPM. Needs the build directory that .ci/run made.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/programs.sh

need=()
command -v mandoc >/dev/null || need+=(mandoc)
command -v python3 >/dev/null || need+=(python3)
command -v lintian >/dev/null || need+=(lintian)
command -v rpmbuild >/dev/null || need+=(rpm)
command -v rpmlint >/dev/null || need+=(rpmlint)
[ -e /usr/share/bash-completion/bash_completion ] || need+=(bash-completion)
command -v zsh >/dev/null || need+=(zsh)
command -v fish >/dev/null || need+=(fish)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

fail()
{
	echo "package: $*"
	exit 1
}

# The tests that skip without mandoc, python3, bash-completion, zsh or fish run here
# for real; among them brivet.manual_lint, which fails on any output of
# mandoc -Tlint -W warning, and the completion_bash tests. Those also skip while
# brivet-run has no -l to list its signal names.
log=$(mktemp)
prefix=$(mktemp -d)
core=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$prefix" "$core"' EXIT
ctest --test-dir build --output-on-failure -j2 -R '^[a-z-]+\.(manual|example|completion)_' --no-tests=error |
	tee "$log"
skipped=$(grep 'Skipped' "$log" || true)
if ! build/brivet-run -l >/dev/null 2>&1; then
	skipped=$(grep -v 'completion_bash' <<<"$skipped" || true)
fi
if [ -n "$skipped" ]; then
	fail "manual, example or completion tests were skipped"
fi

# .ci/run names no build type: what a user gets is optimised, without
# debug information.
for program in "${programs[@]}"; do
	if readelf -SW "build/$program" | grep -q '\.debug_'; then
		fail "build/$program has debug information"
	fi
done

cmake --install build --prefix "$prefix" --strip
files=(share/doc/brivet/brivet-run.schema.json share/doc/brivet/brivet-hunt.schema.json
	share/bash-completion/completions/brivet-run share/bash-completion/completions/brivet-hunt
	share/bash-completion/completions/brivet share/zsh/site-functions/_brivet
	share/fish/vendor_completions.d/brivet-run.fish share/fish/vendor_completions.d/brivet-hunt.fish
	share/fish/vendor_completions.d/brivet.fish)
# brivet-run -c's library, in a private directory under the libdir.
preload=$(find "$prefix" -path '*/brivet/preload/libbrivet-preload.so' -printf '%P\n')
[ -n "$preload" ] || fail "install lacks brivet/preload/libbrivet-preload.so"
files+=("$preload")
# brivet, brivet-run and the library they preload need the C library
# alone, and so does the core they share with brivet-hunt: linked whole
# into one shared object, with only the libraries it uses, it names libc
# and nothing else. brivet-hunt links the C++ runtime too.
mapfile -t archives < <(find build -name 'libbrivet_*.a' -not -path '*/CMakeFiles/*')
[ ${#archives[@]} -gt 0 ] || fail "no libbrivet_*.a, the shared core, in build/"
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/CMakeCache.txt)
"${cxx:-c++}" -shared -o "$core/core.so" -Wl,--as-needed -Wl,-z,defs \
	-Wl,--whole-archive "${archives[@]}" -Wl,--no-whole-archive ||
	fail "the shared core (${archives[*]}) does not link on its own"
for object in "$prefix/bin/brivet" "$prefix/bin/brivet-run" "$prefix/$preload" "$core/core.so"; do
	needed=$(readelf -dW "$object" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
	[ "$needed" = libc.so.6 ] ||
		fail "${object#"$prefix"/} needs $(tr '\n' ' ' <<<"$needed")not the C library alone"
done
echo "package: brivet, brivet-run, the preload library and the shared core (${archives[*]}) need libc.so.6 alone"
for program in "${programs[@]}"; do
	files+=("bin/$program")
done
# The install's manual pages are plain, for a distribution's tools to
# compress, and it has no copyright file or changelog, which only the
# CPack packages make from LICENSE and CHANGELOG.md (a distribution has
# its own).
for program in "${programs[@]}"; do
	[ -f "$prefix/share/man/man1/$program.1" ] || fail "install lacks share/man/man1/$program.1"
done
for file in "${files[@]}"; do
	[ -f "$prefix/$file" ] || fail "install lacks $file"
done
for file in share/doc/brivet/copyright share/doc/brivet/changelog.gz; do
	[ ! -e "$prefix/$file" ] || fail "install has $file, which only the CPack packages carry"
done
if find "$prefix/share/man" -name '*.gz' | grep .; then
	fail "install has compressed manual pages"
fi
# The packages hold what the install does, the pages compressed, and the
# copyright file and the changelog.
files+=(share/doc/brivet/copyright share/doc/brivet/changelog.gz)
for program in "${programs[@]}"; do
	files+=("share/man/man1/$program.1.gz")
done
for program in "${programs[@]}"; do
	[ -x "$prefix/bin/$program" ] || fail "installed $program is not executable"
	if readelf -SW "$prefix/bin/$program" | grep -q '\.symtab'; then
		fail "installed $program is not stripped"
	fi
done
# Installed, brivet-run -c finds the preload library relative to itself,
# with no PATH, and passes the command's status through.
status=0
said=$(env PATH=/nonexistent "$prefix/bin/brivet-run" -cv 1000 URG /bin/sh -c \
	'i=0; while [ $i -lt 200000 ]; do i=$((i + 1)); done; exit 3' 2>&1) || status=$?
[ "$status" -eq 3 ] || fail "installed brivet-run -c: status $status, wanted 3: $said"
grep -q '; handled [0-9]' <<<"$said" || fail "installed brivet-run -c: no handled count: $said"

rm -f build/brivet_*.deb build/brivet-*.rpm
(cd build && cpack -G DEB && cpack -G RPM)
deb=$(ls build/brivet_*.deb)
rpm=$(ls build/brivet-*.rpm)

# Entries as absolute paths; the directories of the Debian package apart.
# Its zsh completion is where Debian's zsh looks, vendor-completions; the
# RPM's and the install's, in site-functions: compared as if there.
listing=$(dpkg-deb -c "$deb")
deb_files=$(awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' <<<"$listing" | sort)
grep -qx /usr/share/zsh/vendor-completions/_brivet <<<"$deb_files" ||
	fail "$deb lacks /usr/share/zsh/vendor-completions/_brivet"
deb_files=$(sed 's|^/usr/share/zsh/vendor-completions/|/usr/share/zsh/site-functions/|' <<<"$deb_files" | sort)
deb_dirs=$(awk '$1 ~ /^d/ { sub(/^\./, "", $6); sub(/\/$/, "", $6); print $6 }' <<<"$listing" | sort)
for file in "${files[@]}"; do
	grep -qx "/usr/$file" <<<"$deb_files" || fail "$deb lacks /usr/$file"
done
dpkg-deb -f "$deb" Package Version Depends

# The RPM holds the same files; it also owns the package's own directories,
# and it alone has LICENSE, marked as its licence (the .deb has the text in
# its copyright file, and lintian tags a second copy).
license=/usr/share/licenses/brivet/LICENSE
[ "$(rpm -qp --licensefiles "$rpm")" = "$license" ] ||
	fail "$rpm does not mark $license, alone, as its licence"
rpm_files=$(rpm -qlp "$rpm" | grep -v -x -e "$license" -e "${license%/*}" | sort |
	comm -23 - <(echo "$deb_dirs"))
if ! diff <(echo "$deb_files") <(echo "$rpm_files"); then
	fail "$rpm and $deb hold different files (< only in the .deb, > only in the .rpm)"
fi
rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{LICENSE}: %{SUMMARY}\n' "$rpm"
# Its changelog is CHANGELOG.md's, newest release first, as version-release,
# in plain text, not CPack's placeholder.
version=$(dpkg-deb -f "$deb" Version)
release=$(rpm -qp --qf '%{RELEASE}' "$rpm")
changelog=$(rpm -qp --changelog "$rpm")
newest=$(head -n 1 <<<"$changelog")
[[ "$newest" == "* "*" - $version-$release" ]] ||
	fail "$rpm: changelog starts '$newest', not release $version-$release"
if grep -n -e '`' -e '\*\*' -e '](' <<<"$changelog"; then
	fail "$rpm: Markdown in the changelog"
fi
# Installed where it says, not relocatable, and the preload library, which
# is brivet-run's own, is not offered to other packages.
prefixes=$(rpm -qp --qf '[%{PREFIXES}\n]' "$rpm")
[ -z "$prefixes" ] || fail "$rpm is relocatable (prefixes: $prefixes)"
if rpm -qp --provides "$rpm" | grep -n brivet-preload; then
	fail "$rpm provides its private preload library"
fi
# Both packages name every program in their descriptions.
for program in "${programs[@]}"; do
	grep -q -w -- "$program" <<<"$(dpkg-deb -f "$deb" Description)" ||
		fail "$deb: the description does not name $program"
	grep -q -w -- "$program" <<<"$(rpm -qp --qf '%{DESCRIPTION}' "$rpm")" ||
		fail "$rpm: the description does not name $program"
done
# rpmlint's defaults are no distribution's; packaging/rpmlint.toml says
# what is set beside them and why. Any message fails.
rpmlint_rc=0
rpmlint_out=$(rpmlint -c packaging/rpmlint.toml "$rpm" 2>&1) || rpmlint_rc=$?
summary=$(grep 'packages and .* checked' <<<"$rpmlint_out" || true)
echo "rpmlint $rpm: ${summary:-no summary}"
if [ "$rpmlint_rc" -ne 0 ] || ! grep -q '^ *1 packages and .* 0 errors, 0 warnings' <<<"$summary"; then
	echo "$rpmlint_out"
	fail "rpmlint found faults in $rpm"
fi

# Any error or warning fails, and so does a hardening tag or an unneeded
# section in a program, at any level.
lintian_rc=0
lint=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1) || lintian_rc=$?
lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
echo "lintian --pedantic --display-info $deb: ${lint:-no tags}"
if [ "$lintian_rc" -ne 0 ] || grep -E -q 'hardening|binary-has-unneeded-section' <<<"$lint"; then
	fail "lintian found faults in $deb"
fi
echo "$deb and $rpm hold ${programs[*]}, their manual pages and the same files"
