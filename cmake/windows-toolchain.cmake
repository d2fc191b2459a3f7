# Cross-builds for 64-bit Windows with mingw-w64 (posix threads) against the SDK headers it
# ships. Programs and the plug-in link libgcc, libstdc++ and winpthread statically, so they import
# only system DLLs. The libraries built for the target (OpenSSL, googletest) come from the folder
# that scripts/windows-sysroot makes once per machine; configuring builds it when it is missing.
# Test programs run under Wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVRA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOVRA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOVRA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOVRA_MINGW_PREFIX}-windres)
set(CMAKE_AR ${TOVRA_MINGW_PREFIX}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOVRA_MINGW_PREFIX}-gcc-ranlib-posix CACHE FILEPATH "")

get_filename_component(tovra_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

# The sysroot is found (and built if need be) once; try_compile projects read the toolchain
# again and take it from the environment.
if(NOT TOVRA_WINDOWS_SYSROOT AND DEFINED ENV{TOVRA_WINDOWS_SYSROOT})
  set(TOVRA_WINDOWS_SYSROOT "$ENV{TOVRA_WINDOWS_SYSROOT}")
endif()
# A folder the script made for another recipe (another compiler, SDK or OpenSSL options) is
# replaced by the script's current one, and what was found in the old folder is looked for again.
if(TOVRA_WINDOWS_SYSROOT AND NOT TOVRA_WINDOWS_SYSROOT STREQUAL "$ENV{TOVRA_WINDOWS_SYSROOT}")
  execute_process(COMMAND "${tovra_source_dir}/scripts/windows-sysroot" --path
                  OUTPUT_VARIABLE current_sysroot OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(sysroot_cache "${current_sysroot}" DIRECTORY)
  get_filename_component(old_sysroot_cache "${TOVRA_WINDOWS_SYSROOT}" DIRECTORY)
  if(current_sysroot AND old_sysroot_cache STREQUAL sysroot_cache AND NOT TOVRA_WINDOWS_SYSROOT STREQUAL current_sysroot)
    get_cmake_property(cached CACHE_VARIABLES)
    foreach(variable IN LISTS cached)
      string(FIND "${${variable}}" "${TOVRA_WINDOWS_SYSROOT}/" at)
      if(at EQUAL 0)
        unset(${variable} CACHE)
      endif()
    endforeach()
    unset(TOVRA_WINDOWS_SYSROOT CACHE)
    unset(TOVRA_WINDOWS_SYSROOT)
  endif()
endif()
if(NOT TOVRA_WINDOWS_SYSROOT)
  execute_process(COMMAND "${tovra_source_dir}/scripts/windows-sysroot"
                  OUTPUT_VARIABLE TOVRA_WINDOWS_SYSROOT OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE sysroot_result)
  if(NOT sysroot_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-sysroot failed: the Windows build needs OpenSSL and googletest built for the target")
  endif()
endif()
set(ENV{TOVRA_WINDOWS_SYSROOT} "${TOVRA_WINDOWS_SYSROOT}")
set(TOVRA_WINDOWS_SYSROOT "${TOVRA_WINDOWS_SYSROOT}" CACHE PATH "Libraries built for the target (scripts/windows-sysroot)")

set(CMAKE_FIND_ROOT_PATH "${TOVRA_WINDOWS_SYSROOT}" /usr/${TOVRA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${TOVRA_WINDOWS_SYSROOT}")
set(OPENSSL_ROOT_DIR "${TOVRA_WINDOWS_SYSROOT}")
set(OPENSSL_USE_STATIC_LIBS TRUE)

# -static takes winpthread's archive too; the system's import libraries stay import libraries.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${tovra_source_dir}/scripts/wine-run")
