# Run by cpack once the files are staged, before it packs them. The .deb
# takes each member's mode from the staged file: install() sets the files'
# own, but makes directories with mkdir, which takes the builder's umask
# off any mode asked for (a umask of 077 gave drwx------ in the .deb).
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
