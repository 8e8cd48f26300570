#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# CI for the distributions' own builds, from a clean tree: the .deb that
# dpkg-buildpackage makes from debian/, and the RPM that rpmbuild makes
# from the release tarball with packaging/brivet.spec. Each runs the test
# suite as it builds, as a distribution's does; lintian and rpmlint must
# find nothing. brivet.spec's BuildRequires are Fedora's package names, which
# this Debian machine's rpm database does not hold: rpmbuild --nodeps, and
# the same libraries come from Debian's packages. Two settings stand in
# for what Fedora's build root has: a packager, which a builder's
# ~/.rpmmacros names, and brp-compress run by bash, as Debian's rpm runs it
# by /bin/sh, dash, where its read -d fails and no page is compressed.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/programs.sh

need=()
command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
command -v dh >/dev/null || need+=(debhelper)
command -v lintian >/dev/null || need+=(lintian)
command -v rpmbuild >/dev/null || need+=(rpm)
command -v rpmlint >/dev/null || need+=(rpmlint)
# What the RPM's debuginfo extraction, which strips the programs, runs.
command -v find-debuginfo >/dev/null || need+=(debugedit)
command -v eu-strip >/dev/null || need+=(elfutils)
command -v cpio >/dev/null || need+=(cpio)
if [ ${#need[@]} -gt 0 ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi

fail()
{
	echo "distro: $*"
	exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run as root, some tests run the programs as another user, who must reach
# them: mktemp makes the directory 0700.
chmod 0755 "$work"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
tarball=$work/brivet-$version.tar.gz
# The release tarball: what is committed, nothing of this tree's builds.
git archive --prefix="brivet-$version/" -o "$tarball" HEAD

# Debian: a binary build of the unpacked tarball, as the source package
# would unpack.
mkdir "$work/deb"
tar -x -C "$work/deb" -f "$tarball"
# .ci/run's CXXFLAGS would replace the flags dpkg-buildflags gives, the
# hardening among them, as a user's CXXFLAGS does; its -Werror is added to
# them instead.
werror=""
case " ${CXXFLAGS:-} " in *" -Werror "*) werror=-Werror ;; esac
(cd "$work/deb/brivet-$version" &&
	env -u CXXFLAGS DEB_CXXFLAGS_APPEND="$werror" dpkg-buildpackage -us -uc -b) \
	>"$work/deb.log" 2>&1 ||
	{ tail -n 80 "$work/deb.log"; fail "dpkg-buildpackage failed"; }
grep -E '^(Total Test time|[0-9]+% tests passed)' "$work/deb.log" | sed 's/^/distro: deb: /'
deb=$(ls "$work"/deb/brivet_"$version"_*.deb)
listing=$(dpkg-deb -c "$deb" | awk '{ sub(/^\./, "", $6); print $6 }')
# The pages compressed by dh_compress, the copyright file and changelog
# from debian/ alone, the zsh completion where Debian's zsh looks.
files=(/usr/share/doc/brivet/copyright /usr/share/doc/brivet/changelog.gz
	/usr/share/zsh/vendor-completions/_brivet /usr/share/doc/brivet/brivet-run.schema.json)
for program in "${programs[@]}"; do
	files+=("/usr/bin/$program" "/usr/share/man/man1/$program.1.gz")
done
for file in "${files[@]}"; do
	grep -qx "$file" <<<"$listing" || fail "$deb lacks $file"
done
if grep -E '/site-functions/|\.1$|/changelog$' <<<"$listing"; then
	fail "$deb has files in the wrong form or place (above)"
fi
grep -Eqx '/usr/lib/[^/]+/brivet/preload/libbrivet-preload.so' <<<"$listing" ||
	fail "$deb lacks brivet/preload/libbrivet-preload.so in its libdir"
dpkg-deb -f "$deb" Package Version Depends | sed 's/^/distro: deb: /'
# As for the CPack package: any error or warning fails, and so does a
# hardening tag or an unneeded section at any level.
lintian_rc=0
lint=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1) || lintian_rc=$?
lint=$(grep -v '^running with root privileges' <<<"$lint" || true)
echo "distro: lintian --pedantic --display-info ${deb##*/}: ${lint:-no tags}"
if [ "$lintian_rc" -ne 0 ] || grep -E -q 'hardening|binary-has-unneeded-section' <<<"$lint"; then
	fail "lintian found faults in $deb"
fi

# RPM: rpmbuild -ba on the tarball, in a tree of its own.
top=$work/rpm
mkdir -p "$top/SOURCES"
cp "$tarball" "$top/SOURCES/"
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
rpmbuild -ba --nodeps --define "_topdir $top" --define "packager $maintainer" \
	--define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}" \
	packaging/brivet.spec >"$work/rpm.log" 2>&1 ||
	{ tail -n 80 "$work/rpm.log"; fail "rpmbuild failed"; }
grep -E '^(Total Test time|[0-9]+% tests passed)' "$work/rpm.log" | sed 's/^/distro: rpm: /'
rpm=$(find "$top/RPMS" -name "brivet-$version-*.rpm" ! -name '*debug*')
srpm=$(find "$top/SRPMS" -name "brivet-$version-*.src.rpm")
[ -n "$rpm" ] || fail "rpmbuild made no brivet-$version RPM"
[ -n "$srpm" ] || fail "rpmbuild made no brivet-$version source RPM"
rpm_files=$(rpm -qlp "$rpm")
# The licence directory is brivet on Fedora, brivet-VERSION by rpm's own
# default, as on Debian.
grep -Eqx '/usr/share/licenses/brivet(-[0-9.]+)?/LICENSE' <<<"$rpm_files" ||
	fail "${rpm##*/} lacks LICENSE in /usr/share/licenses"
[ -n "$(rpm -qp --licensefiles "$rpm")" ] || fail "${rpm##*/} marks no licence file"
rpm_want=(/usr/share/zsh/site-functions/_brivet)
for program in "${programs[@]}"; do
	rpm_want+=("/usr/bin/$program" "/usr/share/man/man1/$program.1.gz")
done
for file in "${rpm_want[@]}"; do
	grep -qx "$file" <<<"$rpm_files" || fail "${rpm##*/} lacks $file"
done
if rpm -qp --provides "$rpm" | grep -n brivet-preload; then
	fail "${rpm##*/} provides its private preload library"
fi
# Its programs stripped, their debug information in the debuginfo package.
mkdir "$work/unpacked"
(cd "$work/unpacked" && rpm2cpio "$rpm" | cpio -id --quiet)
for program in "${programs[@]}"; do
	object=$work/unpacked/usr/bin/$program
	[ -f "$object" ] || fail "${rpm##*/} unpacks no /usr/bin/$program"
	if readelf -SW "$object" | grep -q '\.symtab'; then
		fail "${rpm##*/}: $program is not stripped"
	fi
done
# The package, the source package and brivet.spec; not the debuginfo package,
# whose separate debug files rpmlint takes for unstripped libraries (nor
# is Debian's -dbgsym package linted, above).
rpmlint_rc=0
rpmlint_out=$(rpmlint -c packaging/rpmlint.toml "$rpm" "$srpm" packaging/brivet.spec 2>&1) ||
	rpmlint_rc=$?
summary=$(grep 'packages and .* checked' <<<"$rpmlint_out" || true)
echo "distro: rpmlint ${rpm##*/} ${srpm##*/} brivet.spec: ${summary:-no summary}"
if [ "$rpmlint_rc" -ne 0 ] || ! grep -q '^ *2 packages and 1 specfiles checked; 0 errors, 0 warnings' <<<"$summary"; then
	echo "$rpmlint_out"
	fail "rpmlint found faults"
fi
echo "distro: ${deb##*/} and ${rpm##*/} built from the tarball, their tests passed, lint clean"
