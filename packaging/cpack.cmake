# SPDX-License-Identifier: ISC
# Read by cpack for each generator, after CPackConfig.cmake. Both packages
# install the cpack_doc component (the copyright file and the changelog
# made from CHANGELOG.md) beside what every install has; a distribution's
# build brings its own. The RPM installs the rpm_license component too
# (LICENSE, marked %license). The Debian package installs the zsh
# completion where Debian's zsh looks, the zsh_debian component, in place
# of zsh_site: what it installs is the default component, cpack_doc and
# zsh_debian.
list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 project)
if(CPACK_GENERATOR STREQUAL "RPM")
	list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" "${project}" cpack_doc /
		"${build_dir}" "${project}" rpm_license /)
elseif(CPACK_GENERATOR STREQUAL "DEB")
	set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir}" "${project}" Unspecified /
		"${build_dir}" "${project}" cpack_doc /
		"${build_dir}" "${project}" zsh_debian /)
endif()
