# Run by CPack on the staged tree before it is packed: compresses the manual
# pages, the changelog and the documents over 4 KiB with gzip -9n, as
# Debian's packaging tools do (-n leaves the name and time out of the
# header, so that the same sources give the same package).
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(doc ${root}/usr/share/doc/trailmarker)

# The changelog's newest entry is the version being packed.
file(STRINGS ${doc}/changelog newest LIMIT_COUNT 1)
if(NOT newest MATCHES "^trailmarker \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog begins with '${newest}', "
                      "not an entry for version ${CPACK_PACKAGE_VERSION}")
endif()

file(GLOB_RECURSE pages ${root}/usr/share/man/*)
file(GLOB_RECURSE documents ${doc}/*)
set(compress ${pages} ${doc}/changelog)
foreach(document IN LISTS documents)
  file(SIZE ${document} size)
  if(size GREATER 4096 AND NOT document STREQUAL "${doc}/copyright")
    list(APPEND compress ${document})
  endif()
endforeach()
list(REMOVE_DUPLICATES compress)
foreach(file IN LISTS compress)
  execute_process(COMMAND gzip -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# CPack strips the compiled programs, but leaves the sections that only say which
# compiler made them.
file(GLOB programs ${root}/usr/bin/* ${root}/usr/sbin/*)
foreach(program IN LISTS programs)
  file(READ ${program} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
