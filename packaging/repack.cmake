# Run by cpack after it made the packages, before it copies them into the
# build folder: see repack.py for why.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.(tar\\.gz|zip|deb)$")
    execute_process(COMMAND "${CPACK_WELPO_PYTHON}" "${CPACK_WELPO_SOURCE_DIR}/packaging/repack.py" "${package}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "could not re-pack ${package}")
    endif()
  endif()
endforeach()
