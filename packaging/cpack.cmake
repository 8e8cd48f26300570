# SPDX-License-Identifier: ISC
# Read by cpack for each generator, after CPackConfig.cmake. The RPM alone
# installs the rpm_license component (LICENSE, marked %license) beside
# what every package installs.
if(CPACK_GENERATOR STREQUAL "RPM")
	list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
	list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
	list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" "${project}" rpm_license /)
endif()
