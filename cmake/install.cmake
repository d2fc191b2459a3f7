# `cmake --install`: the desktop program and its updater, the camera component (the plug-in,
# the tool that registers its class, and the registration itself for the installing user), and
# a desktop entry with its icon, where a user's session finds them. With the prefix ~/.local the
# menu lists Tovra and `tovra` is on the usual PATH.
install(TARGETS tovra tovra-update RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tovra_source LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/tovra)
install(TARGETS camera-host RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tovra)
install(FILES ${PROJECT_SOURCE_DIR}/app/share/tovra.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# Made at install time: the prefix may be given to `cmake --install --prefix` then.
string(CONFIGURE [[
  set(tovra_prefix "${CMAKE_INSTALL_PREFIX}")
  set(TOVRA_PROGRAM "${tovra_prefix}/@CMAKE_INSTALL_BINDIR@/tovra")
  configure_file("@PROJECT_SOURCE_DIR@/app/share/tovra.desktop.in" "@PROJECT_BINARY_DIR@/install/tovra.desktop" @ONLY)
  file(INSTALL "@PROJECT_BINARY_DIR@/install/tovra.desktop"
       DESTINATION "${tovra_prefix}/@CMAKE_INSTALL_DATADIR@/applications")

  # The class registration points at the installed plug-in. A staged install (DESTDIR) is not
  # where the plug-in will run from: the user registers it once it is in place.
  set(tool "${tovra_prefix}/@CMAKE_INSTALL_LIBEXECDIR@/tovra/camera-host")
  set(plugin "${tovra_prefix}/@CMAKE_INSTALL_LIBDIR@/tovra/tovra_source.so")
  if(DEFINED ENV{DESTDIR} AND NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Not registering the camera component in a staged install; once installed run: ${tool} --install-class ${plugin}")
  else()
    execute_process(COMMAND "${tool}" --install-class "${plugin}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "registering the camera component failed: ${tool} --install-class ${plugin}")
    endif()
  endif()
]] tovra_install_code @ONLY)
install(CODE "${tovra_install_code}")

# The way back: the files of the last install of this tree, the camera's registration and the
# desktop entry (cmake/uninstall.cmake).
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -D MANIFEST=${PROJECT_BINARY_DIR}/install_manifest.txt -P ${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake
  VERBATIM)
