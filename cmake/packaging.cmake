# What `cmake --install` puts where: the Debian package (debian/, built by
# scripts/build-deb.sh) is made of the same rules, as is the one that
# `cpack -G DEB` makes.
#
#   PREFIX/bin/trailmarker, trailmarker-policy         the filter, the policy's helper
#   PREFIX/sbin/trailmarker-milter                     the milter (where libmilter is found)
#   PREFIX/share/man/man{1,5,8}/                       their manual pages
#   PREFIX/libexec/trailmarker/trailmarker-filter      the Postfix wrapper
#   PREFIX/libexec/trailmarker/trailmarker-milter-dirs run by the milter's unit
#   PREFIX/libexec/trailmarker/trailmarker-milter-reload the unit's reload
#   PREFIX/lib/systemd/system/trailmarker-milter.service
#   PREFIX/share/doc/trailmarker/                      the guide, the quick start, copyright,
#                                                      changelog (the README, which points
#                                                      into the sources, is not installed)
#   PREFIX/share/doc/trailmarker/examples/             footers, filter.conf, milter.conf,
#                                                      messages, a policy with its footers
#   CONFDIR/filter.conf, footer.txt, footer.html,      only where absent
#           policy, milter.conf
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
install(FILES docs/mail-system.md docs/milter-quick-start.md debian/copyright
              debian/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The settings: each file NAME in CONFDIR comes from examples/SOURCE, as
# NAME=SOURCE; the policy installed touches no mail until it is edited.
set(trailmarker_config_files filter.conf=filter.conf footer.txt=footer.txt
                             footer.html=footer.html policy=installed-policy)
if(TARGET trailmarker-milter)
  list(APPEND trailmarker_config_files milter.conf=milter.conf)
endif()
set(trailmarker_config_sources "")
set(trailmarker_config_names "")
foreach(entry IN LISTS trailmarker_config_files)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 source)
  list(APPEND trailmarker_config_names ${name})
  list(APPEND trailmarker_config_sources examples/${source})
endforeach()
install(FILES examples/message.eml examples/mixed.eml examples/smart-footer.txt
              examples/smart-footer.html examples/smart-footer-comment.html examples/policy
              examples/personal.eml examples/personal-footer.txt examples/personal-footer.html
              examples/people.csv ${trailmarker_config_sources}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/a.example examples/b.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The settings and footers an administrator edits: copied from the examples
# when absent, never over an existing file.  In the package they are
# conffiles, which dpkg keeps in the same way.
install(CODE "set(trailmarker_config_sources \"${trailmarker_config_sources}\")
              set(trailmarker_config_names \"${trailmarker_config_names}\")
              set(trailmarker_source_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")
              set(trailmarker_settings_dir \"${PROJECT_SOURCE_DIR}/cmake/settings_dir.cmake\")")
install(CODE [[
  include("${trailmarker_settings_dir}")
  foreach(source name IN ZIP_LISTS trailmarker_config_sources trailmarker_config_names)
    if(EXISTS "$ENV{DESTDIR}${confdir}/${name}")
      message(STATUS "Kept as it is: $ENV{DESTDIR}${confdir}/${name}")
    else()
      file(INSTALL DESTINATION "${confdir}" TYPE FILE FILES "${trailmarker_source_dir}/${source}"
           RENAME "${name}")
    endif()
  endforeach()
]])

# --- the milter (where libmilter is found) --------------------------------
# milter/CMakeLists.txt installs it: PREFIX/sbin/trailmarker-milter, its
# page in man8, the helper its unit runs first, and the systemd unit in
# PREFIX/lib/systemd/system with the installed paths written in.  The
# package's maintainer scripts (cmake/deb/) make its user and spool
# directory, and enable, start, restart and stop the unit as debhelper's
# would.

# --- the Debian package ----------------------------------------------------
# debian/ is the Debian source package, which scripts/build-deb.sh builds
# with dpkg-buildpackage; `cpack -G DEB` makes the same binary package from
# the same install rules, with the fields of debian/control and the
# maintainer scripts of cmake/deb/ (which debian/ links to); only
# debian/README.Debian, which dh_installdocs adds, is not in it.
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/control control_lines)
set(field "")
foreach(line IN LISTS control_lines)
  if(line MATCHES "^([A-Za-z-]+): *(.*)$")
    set(field ${CMAKE_MATCH_1})
    set(control_${field} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^ (.*)$" AND field STREQUAL "Description")
    # A line of the long description; " ." is a blank line.
    string(REGEX REPLACE "^\\.$" "" text "${CMAKE_MATCH_1}")
    string(APPEND control_long "${text}\n")
  endif()
endforeach()
string(STRIP "${control_long}" control_long)
# debhelper's substitutions (misc, shlibs) are left to dpkg-shlibdeps here.
string(REGEX REPLACE ",? *\\$\\{[a-z]+:Depends\\}" "" control_Depends "${control_Depends}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${control_Package})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${control_Maintainer})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${control_Description})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${control_long}")
set(CPACK_DEBIAN_PACKAGE_SECTION ${control_Section})
set(CPACK_DEBIAN_PACKAGE_PRIORITY ${control_Priority})
set(CPACK_DEBIAN_PACKAGE_SUGGESTS ${control_Suggests})
# The shared libraries (libmilter, the C library) are added by
# dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS ${control_Depends})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installed with DESTDIR into the staging tree and PREFIX /usr, so that the
# rules above see the package's own prefix and place the settings in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(conffiles "")
foreach(name IN LISTS trailmarker_config_names)
  string(APPEND conffiles "/etc/trailmarker/${name}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
# The maintainer scripts: the user, the spool directory and the service;
# debhelper's token, where dh_installdeb adds its snippets, is taken out.
if(TARGET trailmarker-milter)
  foreach(script postinst prerm postrm)
    file(READ ${CMAKE_CURRENT_LIST_DIR}/deb/${script} text)
    string(REPLACE "#DEBHELPER#\n" "" text "${text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/${script} "${text}")
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/${script})
  endforeach()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Compresses the manual pages and the larger documents as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/stage.cmake)
include(CPack)
