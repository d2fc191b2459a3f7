# `cmake --build BUILD --target uninstall`: takes off again what the last `cmake --install` of
# the build tree put in place, as its install_manifest.txt lists it: first the camera
# component's class registration of the installing user, when it names the installed plug-in
# (the installed tool removes it while it is still there), then every installed file, the
# desktop entry among them, and the install's own folders once they are empty.
#
#   cmake -D MANIFEST=BUILD/install_manifest.txt -P cmake/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} is missing (cmake --install writes it)")
endif()
file(STRINGS "${MANIFEST}" installed)

set(tool "")
set(plugin "")
foreach(file IN LISTS installed)
  get_filename_component(name "${file}" NAME)
  if(name STREQUAL "camera-host")
    set(tool "${file}")
  elseif(name STREQUAL "tovra_source.so")
    set(plugin "${file}")
  endif()
endforeach()
if(tool AND plugin AND EXISTS "${tool}")
  execute_process(COMMAND "${tool}" --uninstall-class "${plugin}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "removing the camera component's registration failed: ${tool} --uninstall-class ${plugin}")
  endif()
endif()

set(folders "")
foreach(file IN LISTS installed)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "cannot remove ${file}")
    endif()
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(name "${folder}" NAME)
  # Folders of their own (lib/tovra, libexec/tovra); shared ones such as bin stay.
  if(name STREQUAL "tovra")
    list(APPEND folders "${folder}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  file(GLOB left "${folder}/*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    message(STATUS "Removing: ${folder}")
    file(REMOVE_RECURSE "${folder}")
  endif()
endforeach()
