# Removes what `cmake --install` put, as its install_manifest.txt lists it:
#   cmake -DMANIFEST=build/install_manifest.txt -P uninstall.cmake
# (the `uninstall` target of a build folder runs it on that folder's list).
# Files only: a directory such as /usr/local/share/man/man1 is shared with
# other programs, so it stays even when welpo's file was its last.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} does not exist: nothing was installed from this build folder")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(FATAL_ERROR "could not remove ${file}")
    endif()
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()
