# SPDX-License-Identifier: ISC
# Reads CHANGELOG.md, in the Keep a Changelog form, and either checks that
# its newest release is VERSION:
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=1.3.0 -P changelog.cmake
# or writes it as the Debian changelog of a native package, through gzip -9n
# when OUT ends in .gz (the text is left beside it, without the .gz), else
# as it is; debian/changelog is made so, and must be remade at each release:
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=brivet -DMAINTAINER="Name <address>"
#         -DGZIP=gzip -DOUT=changelog.gz -P changelog.cmake
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=brivet -DMAINTAINER="Name <address>"
#         -DOUT=debian/changelog -P changelog.cmake
# or, with -DEXPECT=FILE in place of OUT, fails unless FILE holds just what
# would be written (the test that debian/changelog is not left behind):
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=brivet -DMAINTAINER="Name <address>"
#         -DEXPECT=debian/changelog -P changelog.cmake
# or, with -DFORMAT=rpm, as the entries of an RPM package's %changelog, to OUT
# uncompressed, each release as version-RELEASE (PACKAGE and GZIP unused):
#   cmake -DCHANGELOG=CHANGELOG.md -DFORMAT=rpm -DMAINTAINER="Name <address>"
#         -DRELEASE=1 -DOUT=rpm-changelog -P changelog.cmake
# An OUT or EXPECT that ends in .spec is a spec file: what follows its
# %changelog line is the changelog, and its Version must be the newest
# release's.
# A release is a "## [X.Y.Z] - YYYY-MM-DD" heading; "### Added" and the like
# head its groups, "- " starts an item and indented lines continue it.
# Both forms are plain text: the Markdown of the items (code in backticks,
# bold, links) is taken out.

# The parts of a YYYY-MM-DD date that both forms name: the weekday (by
# Sakamoto's method), the day without a leading zero, the month's
# abbreviation and the year, in out_day, out_d, out_month and out_y.
function(release_date iso out)
	if(NOT iso MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
		message(FATAL_ERROR "${CHANGELOG}: release date '${iso}' is not YYYY-MM-DD")
	endif()
	math(EXPR y "${CMAKE_MATCH_1}")
	math(EXPR m "${CMAKE_MATCH_2}")
	math(EXPR d "${CMAKE_MATCH_3}")
	set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
	set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
	set(days Sun Mon Tue Wed Thu Fri Sat)
	math(EXPR i "${m} - 1")
	list(GET offsets ${i} offset)
	list(GET months ${i} month)
	set(yy ${y})
	if(m LESS 3)
		math(EXPR yy "${y} - 1")
	endif()
	math(EXPR w "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
	list(GET days ${w} day)
	set(${out}_day ${day} PARENT_SCOPE)
	set(${out}_d ${d} PARENT_SCOPE)
	set(${out}_month ${month} PARENT_SCOPE)
	set(${out}_y ${y} PARENT_SCOPE)
endfunction()

# The first release met, the newest, in newest.
set(newest "")
macro(newest_release version)
	if(newest STREQUAL "")
		set(newest "${version}")
	endif()
endmacro()

# What each form writes for a release's heading, a group's heading, an item
# and a continued line, and after the last; each appends to text.
if(NOT DEFINED FORMAT OR FORMAT STREQUAL "debian")
	# Dates as RFC 5322 has them.
	macro(write_release version iso)
		release_date("${iso}" date)
		newest_release("${version}")
		string(APPEND text "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n")
		set(trailer "\n -- ${MAINTAINER}  ${date_day}, ${date_d} ${date_month} ${date_y} 00:00:00 +0000\n\n")
	endmacro()
	macro(write_group name)
		string(APPEND text "\n  ${name}\n")
	endmacro()
	macro(write_item arg)
		string(APPEND text "  * ${arg}\n")
	endmacro()
	macro(write_continued arg)
		string(APPEND text "    ${arg}\n")
	endmacro()
elseif(FORMAT STREQUAL "rpm")
	if(NOT RELEASE MATCHES "^[0-9]+$")
		message(FATAL_ERROR "changelog.cmake: FORMAT rpm needs RELEASE, the package's release number")
	endif()
	# rpmbuild expands macros in %changelog, so a % is doubled; a line
	# that starts with * begins an entry, so only the headings do.
	macro(write_release version iso)
		release_date("${iso}" date)
		newest_release("${version}")
		string(APPEND text "${trailer}* ${date_day} ${date_month} ${date_d} ${date_y} ${MAINTAINER} - ${version}-${RELEASE}\n")
		set(trailer "\n")
	endmacro()
	macro(rpm_escaped prefix arg suffix)
		string(REPLACE "%" "%%" escaped "${arg}")
		string(APPEND text "${prefix}${escaped}${suffix}\n")
	endmacro()
	macro(write_group name)
		rpm_escaped("" "${name}" ":")
	endmacro()
	macro(write_item arg)
		rpm_escaped("- " "${arg}" "")
	endmacro()
	macro(write_continued arg)
		rpm_escaped("  " "${arg}" "")
	endmacro()
else()
	message(FATAL_ERROR "changelog.cmake: FORMAT is debian or rpm, not '${FORMAT}'")
endif()

file(STRINGS "${CHANGELOG}" lines)
set(release_re "^## \\[([0-9]+\\.[0-9]+\\.[0-9]+)\\] - (.*)$")

if(DEFINED VERSION)
	foreach(line IN LISTS lines)
		if(line MATCHES "${release_re}")
			if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
				message(FATAL_ERROR "${CHANGELOG}: the newest release is ${CMAKE_MATCH_1}, "
					"but the project's version is ${VERSION}")
			endif()
			message(STATUS "${CHANGELOG}: the newest release is ${VERSION}, as in CMake")
			return()
		endif()
	endforeach()
	message(FATAL_ERROR "${CHANGELOG}: no release heading found")
endif()

# LINE as plain text, in out: [text](target) as text, no backticks, no
# bold marks.
function(plain_text line out)
	string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" line "${line}")
	string(REPLACE "`" "" line "${line}")
	string(REPLACE "**" "" line "${line}")
	set(${out} "${line}" PARENT_SCOPE)
endfunction()

set(text "")
set(trailer "")
set(in_release FALSE)
foreach(line IN LISTS lines)
	if(line MATCHES "${release_re}")
		write_release("${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
		set(in_release TRUE)
	elseif(line MATCHES "^## ")
		# Unreleased work is not in the package.
		set(in_release FALSE)
	elseif(in_release)
		plain_text("${line}" line)
		if(line MATCHES "^### (.*)$")
			write_group("${CMAKE_MATCH_1}")
		elseif(line MATCHES "^- (.*)$")
			write_item("${CMAKE_MATCH_1}")
		elseif(line MATCHES "^  +(.*)$")
			write_continued("${CMAKE_MATCH_1}")
		endif()
	endif()
endforeach()
if(trailer STREQUAL "")
	message(FATAL_ERROR "${CHANGELOG}: no release heading found")
endif()
string(APPEND text "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")

# In a spec file, the changelog after its %changelog line, the rest kept.
if(DEFINED EXPECT)
	set(target "${EXPECT}")
else()
	set(target "${OUT}")
endif()
if(target MATCHES "\\.spec$")
	file(READ "${target}" spec)
	string(FIND "${spec}" "\n%changelog\n" at)
	if(at LESS 0)
		message(FATAL_ERROR "${target}: no %changelog line")
	endif()
	if(NOT spec MATCHES "\nVersion:[ \t]*([^\n]*[^ \t\n])")
		message(FATAL_ERROR "${target}: no Version")
	endif()
	if(NOT CMAKE_MATCH_1 STREQUAL newest)
		message(FATAL_ERROR "${target}: Version is ${CMAKE_MATCH_1}, but the newest release in "
			"${CHANGELOG} is ${newest}")
	endif()
	math(EXPR at "${at} + 12")
	string(SUBSTRING "${spec}" 0 ${at} head)
	set(text "${head}${text}")
endif()

if(DEFINED EXPECT)
	file(READ "${EXPECT}" expected)
	if(NOT expected STREQUAL text)
		if(FORMAT STREQUAL "rpm")
			set(form "-DFORMAT=rpm -DRELEASE=${RELEASE}")
		else()
			set(form "-DPACKAGE=${PACKAGE}")
		endif()
		message(FATAL_ERROR "${EXPECT} does not hold the changelog that ${CHANGELOG} makes; remake it:\n"
			"  cmake -DCHANGELOG=${CHANGELOG} ${form} -DMAINTAINER=\"${MAINTAINER}\" "
			"-DOUT=${EXPECT} -P ${CMAKE_CURRENT_LIST_FILE}")
	endif()
	message(STATUS "${EXPECT} holds the changelog that ${CHANGELOG} makes")
elseif(FORMAT STREQUAL "rpm" OR NOT OUT MATCHES "\\.gz$")
	file(WRITE "${OUT}" "${text}")
else()
	include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)
	write_gzipped("${OUT}" "${text}")
endif()
