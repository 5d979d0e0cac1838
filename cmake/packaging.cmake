# What `cmake --install` puts where.
#
#   PREFIX/bin/trailmarker                             the filter
#   PREFIX/share/man/man1/trailmarker.1                its manual page
#   PREFIX/libexec/trailmarker/trailmarker-filter      the Postfix wrapper
#   PREFIX/share/doc/trailmarker/                      the guide, copyright, changelog
#   PREFIX/share/doc/trailmarker/examples/             footers, filter.conf, messages
#   CONFDIR/filter.conf, footer.txt, footer.html       only where absent
#
# CONFDIR is /etc/trailmarker when PREFIX is /usr (the package) and
# PREFIX/etc/trailmarker otherwise; the wrapper looks for its settings by the
# same rule, from where it is installed.  The wrapper is an internal program
# of the package, run by Postfix and never by a user, so it goes to a
# directory of the package's own under libexec/ (Debian policy 9.1.1 allows
# /usr/libexec/<package>/), beside nothing in the user's PATH.
include(GNUInstallDirs)

install(TARGETS trailmarker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/trailmarker.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(PROGRAMS docs/trailmarker-filter.sh DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/trailmarker
        RENAME trailmarker-filter)
install(FILES docs/mail-system.md README.md cmake/deb/copyright cmake/deb/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(trailmarker_config_files filter.conf footer.txt footer.html)
list(TRANSFORM trailmarker_config_files PREPEND examples/
     OUTPUT_VARIABLE trailmarker_config_sources)
install(FILES examples/message.eml examples/mixed.eml examples/smart-footer.txt
              examples/smart-footer.html ${trailmarker_config_sources}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The settings and footers an administrator edits: copied from the examples
# when absent, never over an existing file.
install(CODE "set(trailmarker_config_sources \"${trailmarker_config_sources}\")
              set(trailmarker_source_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(confdir /etc/trailmarker)
  else()
    set(confdir "${CMAKE_INSTALL_PREFIX}/etc/trailmarker")
  endif()
  foreach(source IN LISTS trailmarker_config_sources)
    get_filename_component(name "${source}" NAME)
    if(EXISTS "$ENV{DESTDIR}${confdir}/${name}")
      message(STATUS "Kept as it is: $ENV{DESTDIR}${confdir}/${name}")
    else()
      file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${trailmarker_source_dir}/${source}")
    endif()
  endforeach()
]])

# --- the milter (where libmilter is found) --------------------------------
# The merge that brings milter/ adds its install rules here, unless
# milter/CMakeLists.txt has them:
#   install(TARGETS trailmarker-milter RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
#   install(FILES milter/trailmarker-milter.service DESTINATION lib/systemd/system)
#   install(FILES man/trailmarker-milter.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
if(TARGET trailmarker-milter)
endif()
