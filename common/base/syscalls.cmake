# SPDX-License-Identifier: ISC
# Makes the table of system call names from the kernel's headers, as the
# compiler sees them: every __NR_name define that is a plain number.
# Usage: cmake -DCXX=compiler -DOUT=file -P syscalls.cmake
execute_process(COMMAND ${CXX} -dM -E -x c++ -include sys/syscall.h /dev/null
	OUTPUT_VARIABLE defines RESULT_VARIABLE status)
if(NOT status EQUAL 0)
	message(FATAL_ERROR "${CXX} could not preprocess <sys/syscall.h>")
endif()
string(REGEX MATCHALL "#define __NR_[A-Za-z0-9_]+ [0-9]+" lines "${defines}")
set(body "")
set(count 0)
foreach(line IN LISTS lines)
	string(REGEX REPLACE "#define __NR_([A-Za-z0-9_]+) ([0-9]+)" "\t{\\2, \"\\1\"},\n" entry "${line}")
	string(APPEND body "${entry}")
	math(EXPR count "${count} + 1")
endforeach()
if(count LESS 100)
	message(FATAL_ERROR "only ${count} system calls found in <sys/syscall.h>")
endif()
file(WRITE ${OUT}.new "// Generated from <sys/syscall.h> by common/syscalls.cmake.\n${body}")
# Rewritten only when it changed, so that what includes it is not rebuilt.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
