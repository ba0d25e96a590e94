# Read by cpack once for each package it makes, with CPACK_GENERATOR set to
# the one at work.

# Every time stamp in every package is the commit's, so that the same commit
# gives the same bytes wherever and whenever it is built. CPack's .deb and
# archive writers take it from SOURCE_DATE_EPOCH, and so does repack.py; one
# set by the caller (a distribution's builder) wins.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  if(EXISTS "${CPACK_WELPO_SOURCE_DIR}/.git")
    execute_process(COMMAND git log -1 --format=%ct
      WORKING_DIRECTORY "${CPACK_WELPO_SOURCE_DIR}"
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    # Not a git checkout: an unpacked `git archive` gives every file the
    # commit's time.
    file(TIMESTAMP "${CPACK_WELPO_SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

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
else()
  # The same as a plain install, but named by component: an install of all
  # components writes the build folder's install_manifest.txt, and the
  # staging paths would then stand where the uninstall target reads what
  # `cmake --install` put.
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build_dir)
  if(CPACK_GENERATOR STREQUAL "ZIP")
    set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};welpo;Unspecified;/")
  else()
    set(CPACK_INSTALL_CMAKE_PROJECTS "${build_dir};welpo;Unspecified;/;${build_dir};welpo;license;/")
  endif()
endif()
