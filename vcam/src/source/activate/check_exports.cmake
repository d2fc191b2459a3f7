# Checks the built plug-in DLL: it exports exactly DllGetClassObject and DllCanUnloadNow, and
# imports only system DLLs (libgcc, libstdc++ and winpthread are linked in).
#   cmake -DDLL=path -DOBJDUMP=x86_64-w64-mingw32-objdump -P check_exports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()

string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(([ \t]+\\[[ 0-9]+\\] [^\n]+\n)*)" table "${dump}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z0-9_@?]+" entries "${CMAKE_MATCH_1}")
set(exports "")
foreach(entry ${entries})
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  list(APPEND exports ${name})
endforeach()
list(SORT exports)
if(NOT exports STREQUAL "DllCanUnloadNow;DllGetClassObject")
  message(FATAL_ERROR "${DLL} exports '${exports}', not exactly DllCanUnloadNow and DllGetClassObject")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
set(system d3d11.dll dxgi.dll kernel32.dll mfplat.dll mf.dll mfreadwrite.dll msvcrt.dll ole32.dll oleaut32.dll
    advapi32.dll bcrypt.dll user32.dll ws2_32.dll)
foreach(import ${imports})
  string(SUBSTRING "${import}" 10 -1 name)
  string(TOLOWER "${name}" name)
  if(NOT name IN_LIST system)
    message(FATAL_ERROR "${DLL} imports ${name}, which is not a system DLL")
  endif()
endforeach()
message(STATUS "exports: ${exports}")
