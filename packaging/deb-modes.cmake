# SPDX-License-Identifier: ISC
# Run by cpack after each package it makes (CPACK_POST_BUILD_SCRIPTS). The
# members of a .deb, an ar archive, get from CPack the mode that the
# builder's umask gave the files it made them from: with umask 002 they are
# 0664, and the package differs from one built with umask 022. Each
# member's mode is set to 0644 here, as dpkg-deb has it; the rest of the
# file is left as it is.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
	return()
endif()
set(mode "100644  ")
set(mode_file "${CPACK_TOPLEVEL_DIRECTORY}/deb-member-mode")
file(WRITE "${mode_file}" "${mode}")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
	file(SIZE "${deb}" size)
	file(READ "${deb}" magic LIMIT 8)
	if(NOT magic STREQUAL "!<arch>\n")
		message(FATAL_ERROR "${deb}: not an ar archive")
	endif()
	# Each member: a 60-byte header (the mode at 40, 8 bytes in octal; the
	# size at 48, 10 bytes in decimal; "`\n" at 58), then its data, padded
	# to an even length.
	set(at 8)
	while(at LESS size)
		file(READ "${deb}" header OFFSET ${at} LIMIT 60)
		string(LENGTH "${header}" length)
		string(SUBSTRING "${header}" 58 2 end)
		if(NOT length EQUAL 60 OR NOT end STREQUAL "`\n")
			message(FATAL_ERROR "${deb}: no ar member header at byte ${at}")
		endif()
		string(SUBSTRING "${header}" 40 8 member_mode)
		string(SUBSTRING "${header}" 48 10 member_size)
		string(STRIP "${member_size}" member_size)
		if(NOT member_mode STREQUAL mode)
			math(EXPR mode_at "${at} + 40")
			execute_process(COMMAND dd if=${mode_file} of=${deb} bs=1 seek=${mode_at}
					count=8 conv=notrunc
				RESULT_VARIABLE status ERROR_VARIABLE error)
			if(NOT status EQUAL 0)
				message(FATAL_ERROR "${deb}: dd could not set a member's mode: ${error}")
			endif()
		endif()
		math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
	endwhile()
endforeach()
file(REMOVE "${mode_file}")
