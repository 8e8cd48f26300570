# SPDX-License-Identifier: ISC
# Makes the installed form of a manual page: the release's version in its
# footer (the .Os line), compressed with gzip -9n.
#   cmake -DPAGE=man/brivet.1 -DPACKAGE=brivet -DVERSION=1.3.0 -DGZIP=gzip \
#         -DOUT=build/man/brivet.1.gz -P manpage.cmake
# The page before compression is left beside it, without the .gz.
file(READ "${PAGE}" text)
if(NOT text MATCHES "\n\\.Os[^\n]*\n")
	message(FATAL_ERROR "${PAGE}: no .Os line to put the version in")
endif()
string(REGEX REPLACE "\n\\.Os[^\n]*\n" "\n.Os ${PACKAGE} ${VERSION}\n" versioned "${text}")
include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)
write_gzipped("${OUT}" "${versioned}")
