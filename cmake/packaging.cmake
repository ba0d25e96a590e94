# What `cmake --install` puts where, and the release packages that `cpack`
# makes from it, one kind per build folder:
#   build/      static (the default)   welpo-VERSION-Linux.tar.gz, runs anywhere
#   build-deb/  -DWELPO_STATIC=OFF     welpo_VERSION-1_amd64.deb, as Debian takes it
#   build-win/  MinGW-w64 toolchain    welpo-VERSION-win64.zip
# The same commit gives the same bytes in every package; how is told in
# packaging/cpack_project.cmake, staged_modes.cmake and repack.py.

include(GNUInstallDirs)
# Directories made by the install are 0755 unless the umask takes more
# away (packaging/staged_modes.cmake sets them for the packages).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # A folder to unzip anywhere: the program, its manual as text a Windows
  # user can open (the Windows manual page, written for cmd and PowerShell,
  # made plain text by groff), the README and the licence.
  find_program(WELPO_GROFF groff)
  if(NOT WELPO_GROFF)
    message(FATAL_ERROR "groff is needed to make the manual welpo.txt from man/welpo-windows.1 "
                        "(Debian: apt-get install groff-base)")
  endif()
  set(manual ${CMAKE_BINARY_DIR}/packaging/welpo.txt)
  add_custom_command(OUTPUT ${manual}
    COMMAND ${CMAKE_COMMAND} -DGROFF=${WELPO_GROFF} -DIN=${CMAKE_SOURCE_DIR}/man/welpo-windows.1
            -DOUT=${manual} -P ${CMAKE_SOURCE_DIR}/packaging/man_text.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/man/welpo-windows.1 ${CMAKE_SOURCE_DIR}/packaging/man_text.cmake
    VERBATIM)
  add_custom_target(welpo_docs ALL DEPENDS ${manual})
  install(TARGETS welpo RUNTIME DESTINATION .)
  install(FILES ${manual} README.md LICENSE DESTINATION .)
else()
  # Debian keeps man pages and changelogs gzipped; -n leaves the name and
  # time out of the header, so the bytes follow from the text alone.
  find_program(WELPO_GZIP gzip)
  if(NOT WELPO_GZIP)
    message(FATAL_ERROR "gzip is needed to compress the man page")
  endif()
  set(docs ${CMAKE_BINARY_DIR}/packaging)
  add_custom_command(OUTPUT ${docs}/welpo.1.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/man/welpo.1 ${docs}/welpo.1
    COMMAND ${WELPO_GZIP} -9nf ${docs}/welpo.1
    DEPENDS ${CMAKE_SOURCE_DIR}/man/welpo.1 VERBATIM)
  add_custom_command(OUTPUT ${docs}/changelog.Debian.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/changelog ${docs}/changelog.Debian
    COMMAND ${WELPO_GZIP} -9nf ${docs}/changelog.Debian
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog VERBATIM)
  add_custom_target(welpo_docs ALL DEPENDS ${docs}/welpo.1.gz ${docs}/changelog.Debian.gz)

  install(TARGETS welpo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${docs}/welpo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # Where bash-completion looks for a command's completion when it is first
  # completed (under /usr/local too, which is on its XDG_DATA_DIRS).
  install(FILES packaging/welpo.bash-completion RENAME welpo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  # The licence travels as LICENSE, except in the .deb, where Debian wants
  # it as the machine-readable copyright file (packaging/cpack_project.cmake
  # picks the component for each package).
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
  install(FILES packaging/copyright ${docs}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/lintian-overrides RENAME welpo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT debian EXCLUDE_FROM_ALL)
endif()

# `cmake --build build --target uninstall` takes away what `cmake --install
# build` put, file by file, as install_manifest.txt lists it.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -P ${CMAKE_SOURCE_DIR}/cmake/uninstall.cmake
  VERBATIM)

set(CPACK_PACKAGE_NAME welpo)
set(CPACK_PACKAGE_VENDOR "welpo")
set(CPACK_PACKAGE_CONTACT "welpo maintainers <maintainers@users.noreply.c-seed-89bd2f7b.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put a text comment into ZIP archives in place, or take it out")
set(CPACK_PACKAGE_DESCRIPTION "For every archive that matches a mask, welpo writes the comment from a
small text file into the archive's end record and gives the file back its
access and modification times. It reads at most the last 64 KiB of each
archive, and leaves alone any file whose end it cannot prove to be the
archive's own.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/staged_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/repack.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Read by the scripts above when cpack runs.
set(CPACK_WELPO_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_WELPO_STATIC ${WELPO_STATIC})
set(CPACK_WELPO_PYTHON ${Python3_EXECUTABLE})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  # A distribution links against its own libraries (and patches them once
  # for every program); the .tar.gz carries the static binary that runs on
  # any Linux.
  if(WELPO_STATIC)
    set(CPACK_GENERATOR TGZ)
  else()
    set(CPACK_GENERATOR DEB)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)  # the packaging's own revision, as in packaging/changelog
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # Depends: from dpkg-shlibdeps
  # gzip is written on one thread; for xz and zstd CPACK_THREADS picks the
  # single- or the multi-threaded encoder, which write different bytes.
  set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
endif()
include(CPack)
