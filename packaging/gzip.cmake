# SPDX-License-Identifier: ISC
# write_gzipped(OUT TEXT): writes TEXT to OUT less its .gz, and OUT as
# that file compressed as Debian wants it, gzip -9n: best compression, no
# name or time stamp inside. GZIP names the program.
function(write_gzipped out text)
	string(REGEX REPLACE "\\.gz$" "" plain "${out}")
	file(WRITE "${plain}" "${text}")
	execute_process(COMMAND "${GZIP}" -9n -c "${plain}" OUTPUT_FILE "${out}"
		RESULT_VARIABLE status)
	if(NOT status EQUAL 0)
		message(FATAL_ERROR "${GZIP} failed on ${plain}: ${status}")
	endif()
endfunction()
