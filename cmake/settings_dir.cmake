# cmake/settings_dir.cmake - run at install time: confdir, the directory of
# the settings an administrator edits: /etc/trailmarker when installing
# under /usr (the package), PREFIX/etc/trailmarker otherwise.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(confdir /etc/trailmarker)
else()
  set(confdir "${CMAKE_INSTALL_PREFIX}/etc/trailmarker")
endif()
