# What `cmake --install` puts where, and the Debian package that
# `cpack -G DEB` (scripts/build-deb.sh) makes of the same rules.
#
#   PREFIX/bin/trailmarker, trailmarker-policy         the filter, the policy's helper
#   PREFIX/sbin/trailmarker-milter                     the milter (where libmilter is found)
#   PREFIX/share/man/man{1,5,8}/                       their manual pages
#   PREFIX/libexec/trailmarker/trailmarker-filter      the Postfix wrapper
#   PREFIX/libexec/trailmarker/trailmarker-milter-dirs run by the milter's unit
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
install(FILES docs/mail-system.md docs/milter-quick-start.md cmake/deb/copyright
              cmake/deb/changelog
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
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trailmarker)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "trailmarker developers <trailmarker@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail filter that adds footers to messages")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trailmarker adds footers to mail: a plain-text footer in plain-text
parts, an HTML footer in HTML parts, or a footer part of its own where
neither fits.  It removes and applies again quoted-printable and base64
around the change, drops signatures that the change would break, and in
smart mode removes old copies of the footer that come back quoted in
replies.  A policy file chooses the footers by sender, leaves mail between
internal domains and mail that is not outgoing alone.

The package has the filter (trailmarker), a milter for Postfix and
Sendmail (trailmarker-milter) with its systemd service, started on
install with a policy that touches no mail until it is edited, a wrapper
that runs the filter as a Postfix content filter, the policy's helper
(trailmarker-policy), their manual pages and the guide to wiring them into
a mail system.  The settings are in /etc/trailmarker/.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS postfix)
# adduser: the postinst makes the system user.  The shared libraries
# (libmilter, the C library) are added by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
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
# The maintainer scripts: the user, the spool directory and the service.
if(TARGET trailmarker-milter)
  foreach(script postinst prerm postrm)
    list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/${script})
  endforeach()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Compresses the manual pages and the larger documents as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/stage.cmake)
include(CPack)
