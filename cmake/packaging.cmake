# What `cmake --install` puts where, and the Debian package that
# `cpack -G DEB` (scripts/build-deb.sh) makes of the same rules.
#
#   PREFIX/bin/trailmarker                             the filter
#   PREFIX/share/man/man1/trailmarker.1                its manual page
#   PREFIX/libexec/trailmarker/trailmarker-filter      the Postfix wrapper
#   PREFIX/share/doc/trailmarker/                      the guide, copyright, changelog
#   PREFIX/share/doc/trailmarker/examples/             footers, filter.conf, messages,
#                                                      a policy with its footers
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
              examples/smart-footer.html examples/smart-footer-comment.html examples/policy
              ${trailmarker_config_sources}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY examples/a.example examples/b.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The settings and footers an administrator edits: copied from the examples
# when absent, never over an existing file.  In the package they are
# conffiles, which dpkg keeps in the same way.
install(CODE "set(trailmarker_config_sources \"${trailmarker_config_sources}\")
              set(trailmarker_source_dir \"${CMAKE_CURRENT_SOURCE_DIR}\")
              set(trailmarker_settings_dir \"${PROJECT_SOURCE_DIR}/cmake/settings_dir.cmake\")")
install(CODE [[
  include("${trailmarker_settings_dir}")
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
# milter/CMakeLists.txt installs it: PREFIX/sbin/trailmarker-milter, its
# page in man8, and the systemd unit in PREFIX/lib/systemd/system with the
# installed paths written in.  The package does not register the unit yet
# (no maintainer scripts with deb-systemd-helper, no trailmarker user):
# the administrator creates the user and enables the unit (mail-system.md).
if(TARGET trailmarker-milter)
endif()

# --- the Debian package ----------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trailmarker)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "trailmarker developers <trailmarker@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail filter that adds footers to messages")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trailmarker reads a mail message on standard input and writes it with
footers added: a plain-text footer in plain-text parts, an HTML footer in
HTML parts, or a footer part of its own where neither fits.  It removes
and applies again quoted-printable and base64 around the change, drops
signatures that the change would break, and in smart mode removes old
copies of the footer that come back quoted in replies.

The package has the filter, its manual page, a wrapper that runs it as a
Postfix content filter (/usr/libexec/trailmarker/trailmarker-filter) with
its settings in /etc/trailmarker/, and the guide to wiring it into a mail
system.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS postfix)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Installed with DESTDIR into the staging tree and PREFIX /usr, so that the
# rules above see the package's own prefix and place the settings in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(conffiles "")
foreach(name IN LISTS trailmarker_config_files)
  string(APPEND conffiles "/etc/trailmarker/${name}\n")
endforeach()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles "${conffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb-control/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Compresses the manual pages and the larger documents as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/stage.cmake)
include(CPack)
