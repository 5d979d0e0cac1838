# cmake/settings_dir.cmake - run at install time: confdir, the directory of
# the settings an administrator edits: /etc/trailmarker when installing
# under /usr (the package), PREFIX/etc/trailmarker otherwise.  Run at
# configure time too, for the default that trailmarker-policy is built with
# (from the configured prefix: an install under another --prefix keeps it).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(confdir /etc/trailmarker)
else()
  set(confdir "${CMAKE_INSTALL_PREFIX}/etc/trailmarker")
endif()
