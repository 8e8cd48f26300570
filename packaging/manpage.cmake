# SPDX-License-Identifier: ISC
# Makes the installed form of a manual page: the release's version in its
# footer (the .Os line), uncompressed, as a distribution's tools compress
# what they install (dh_compress, brp-compress); the CPack packages have
# theirs compressed as they pack (packaging/cpack-gzip.cmake).
#   cmake -DPAGE=man/brivet.1 -DPACKAGE=brivet -DVERSION=1.4.0 \
#         -DOUT=build/man/brivet.1 -P manpage.cmake
file(READ "${PAGE}" text)
if(NOT text MATCHES "\n\\.Os[^\n]*\n")
	message(FATAL_ERROR "${PAGE}: no .Os line to put the version in")
endif()
string(REGEX REPLACE "\n\\.Os[^\n]*\n" "\n.Os ${PACKAGE} ${VERSION}\n" versioned "${text}")
file(WRITE "${OUT}" "${versioned}")
