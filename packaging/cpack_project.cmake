# Read by cpack once for each package it makes, with CPACK_GENERATOR set to
# the one at work.

if(CPACK_GENERATOR STREQUAL "DEB")
  if(CPACK_WELPO_STATIC)
    message(FATAL_ERROR "The .deb is made in a build folder configured with -DWELPO_STATIC=OFF")
  endif()
  file(STRINGS "${CPACK_WELPO_SOURCE_DIR}/packaging/changelog" latest LIMIT_COUNT 1)
  set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  if(NOT latest MATCHES "^welpo \\(${version}\\) ")
    message(FATAL_ERROR "packaging/changelog has no entry for ${version} on top")
  endif()
  # The program and its man page, with the licence as Debian's copyright
  # file and the changelog in place of LICENSE. Every other package takes
  # all that is not excluded from a plain install: LICENSE, not these.
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};welpo;Unspecified;/;${build_dir};welpo;debian;/")
endif()
