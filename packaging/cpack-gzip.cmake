# SPDX-License-Identifier: ISC
# Run by cpack once it has installed into its staging directory, before it
# packs (CPACK_PRE_BUILD_SCRIPTS): the manual pages, installed plain, are
# compressed there as Debian and RPM want them, gzip -9n (best
# compression, no name or time stamp inside). gzip keeps each page's mode.
if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
	return()
endif()
find_program(gzip gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.[1-9]")
list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
if(NOT pages)
	message(FATAL_ERROR "cpack-gzip: no manual page in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
	execute_process(COMMAND ${gzip} -9nf "${page}" RESULT_VARIABLE status)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR "cpack-gzip: gzip failed on ${page}: ${status}")
	endif()
endforeach()
