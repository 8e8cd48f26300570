# SPDX-License-Identifier: ISC
# Reads CHANGELOG.md, in the Keep a Changelog form, and either checks that
# its newest release is VERSION:
#   cmake -DCHANGELOG=CHANGELOG.md -DVERSION=1.1.0 -P changelog.cmake
# or writes it as the Debian changelog of a native package, through gzip -9n
# (the text is left beside it, without the .gz):
#   cmake -DCHANGELOG=CHANGELOG.md -DPACKAGE=brivet -DMAINTAINER="Name <address>"
#         -DGZIP=gzip -DOUT=changelog.gz -P changelog.cmake
# A release is a "## [X.Y.Z] - YYYY-MM-DD" heading; "### Added" and the like
# head its groups, "- " starts an item and indented lines continue it.

# RFC 5322 dates, as Debian changelogs carry them; the weekday by
# Sakamoto's method.
function(debian_date iso out)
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
	set(${out} "${day}, ${d} ${month} ${y} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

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

set(text "")
set(trailer "")
set(in_release FALSE)
foreach(line IN LISTS lines)
	if(line MATCHES "${release_re}")
		debian_date("${CMAKE_MATCH_2}" date)
		string(APPEND text "${trailer}${PACKAGE} (${CMAKE_MATCH_1}) unstable; urgency=medium\n")
		set(trailer "\n -- ${MAINTAINER}  ${date}\n\n")
		set(in_release TRUE)
	elseif(line MATCHES "^## ")
		# Unreleased work is not in the package.
		set(in_release FALSE)
	elseif(in_release)
		if(line MATCHES "^### (.*)$")
			string(APPEND text "\n  ${CMAKE_MATCH_1}\n")
		elseif(line MATCHES "^- (.*)$")
			string(APPEND text "  * ${CMAKE_MATCH_1}\n")
		elseif(line MATCHES "^  +(.*)$")
			string(APPEND text "    ${CMAKE_MATCH_1}\n")
		endif()
	endif()
endforeach()
if(trailer STREQUAL "")
	message(FATAL_ERROR "${CHANGELOG}: no release heading found")
endif()
string(APPEND text "${trailer}")
string(REGEX REPLACE "\n\n$" "\n" text "${text}")

include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)
write_gzipped("${OUT}" "${text}")
