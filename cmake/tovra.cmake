# Shared compile settings and helpers for every target of the project.

add_library(tovra_options INTERFACE)
target_include_directories(tovra_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_options(tovra_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# One set of defines for every target (-pthread defines _REENTRANT, which some libraries' flags
# add), so that the test programs' shared precompiled headers fit each of them.
target_compile_options(tovra_options INTERFACE -pthread)
if(NOT WIN32)
  target_compile_definitions(tovra_options INTERFACE FMT_SHARED)
endif()
if(TOVRA_WERROR)
  target_compile_options(tovra_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(tovra_options INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

# lld links the many test programs several times faster than the system's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TOVRA_HAVE_LLD)
if(TOVRA_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(TOVRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/cmake/tsan-ignore.txt)
  add_link_options(-fsanitize=thread)
endif()

if(TOVRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOVRA_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Subfolders of the current folder that carry a CMakeLists.txt, added in name order. In the
# Windows build only those listed after WINDOWS are added (none when there is no list).
function(tovra_add_subfolders)
  cmake_parse_arguments(ARG "" "" "WINDOWS" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(WIN32 AND NOT child IN_LIST ARG_WINDOWS)
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tovra_library(name SOURCES ... LIBS ...): a static library with the project options.
function(tovra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC tovra_options ${ARG_LIBS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${name} REUSE_FROM tovra_library_headers)
  endif()
endfunction()

# tovra_test_hooks(name SOURCES ... LIBS ...): test support that takes the place of a library's
# do-nothing test hooks. Its objects become sources of every program that links `name`, so they
# are linked ahead of any archive and the library's own hooks stay in its archive (an archive's
# member would be linked only where nothing had defined the hooks first). The library keeps its
# do-nothing hooks in one object, and `name` defines every one of them.
function(tovra_test_hooks name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name}_objects OBJECT ${ARG_SOURCES})
  target_link_libraries(${name}_objects PUBLIC tovra_options ${ARG_LIBS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_precompile_headers(${name}_objects REUSE_FROM tovra_library_headers)
  endif()
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name} INTERFACE ${ARG_LIBS})
endfunction()

# In the optimised tree a test program's own code carries line tables, not full debug
# information (the code under test keeps it): writing it was a large part of compiling a test.
# With clang, test programs are built as position-independent code, as Qt asks of the programs
# that use it, so that one set of precompiled headers fits every test program.
function(tovra_test_compile_options name)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -g1)
  endif()
endfunction()

# Every test runs under tovra-test-launcher (base/testing/test_launcher.cpp): folders and a
# shared-memory namespace of its own, and nothing it started left running or lying around
# however it ends. It ends a test TOVRA_TEST_CLEANUP_SECONDS before the test's CTest time-out.
# Not in a cross build, whose tests run through the target system's emulator.
set(TOVRA_TEST_CLEANUP_SECONDS 15)
function(tovra_test_launcher name)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.29)
    set_property(TARGET ${name} PROPERTY TEST_LAUNCHER $<TARGET_FILE:tovra-test-launcher>)
  else()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:tovra-test-launcher>)
  endif()
  add_dependencies(${name} tovra-test-launcher)
endfunction()

# tovra_test(name SOURCES ... LIBS ... [LABELS unit|e2e|gui] [TIMEOUT s] [SERIAL] [RESOURCE_LOCK name]
#            [WINDOWS]):
# one GoogleTest executable, its cases discovered when CTest runs. Tests that hold the same
# resource lock never run at the same time. The Windows build has only the tests marked WINDOWS
# (the others test the Linux stand-ins or need their test support).
function(tovra_test name)
  cmake_parse_arguments(ARG "SERIAL;WINDOWS" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(TOVRA_FUZZ OR (WIN32 AND NOT ARG_WINDOWS))
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # A build that runs only some labels (the sanitizer builds) skips the other tests' programs.
  if(TOVRA_TEST_LABELS)
    set(wanted FALSE)
    foreach(label IN LISTS ARG_LABELS)
      if(label MATCHES "^(${TOVRA_TEST_LABELS})$")
        set(wanted TRUE)
      endif()
    endforeach()
    if(NOT wanted)
      return()
    endif()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tovra_options ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tovra_test_compile_options(${name})
  tovra_test_launcher(${name})
  if(TARGET tovra_test_headers)
    target_precompile_headers(${name} REUSE_FROM tovra_test_headers)
  endif()
  set_property(GLOBAL APPEND PROPERTY TOVRA_TESTS ${name})
  # The shipping programs find their companions only beside themselves or in their install;
  # the tests say where the build tree made them. The launcher ends a test that runs too long
  # itself, gently and in time to clear up after it, before CTest would kill it.
  # Each property holds one value: the test discovery spreads a list's elements over the property
  # names, which loses every property after it.
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT "TOVRA_COMPANION_PATH=${TOVRA_BUILD_COMPANIONS}")
  if(NOT CMAKE_CROSSCOMPILING)
    math(EXPR launcher_timeout "${ARG_TIMEOUT} - ${TOVRA_TEST_CLEANUP_SECONDS}")
    list(APPEND props ENVIRONMENT_MODIFICATION "TOVRA_TEST_TIMEOUT=set:${launcher_timeout}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(WIN32)
    # Under Wine each program start costs seconds: a program runs all its cases in one start.
    list(APPEND props FIXTURES_REQUIRED wine)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES ${props})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# tovra_add_shared_headers(): with clang, the headers that nearly every library and every test
# program include, precompiled once per build tree (one set for libraries, one for test
# programs) and shared by all of them; parsing them was most of the work of compiling a file in
# the sanitizer trees. Each set has a host target with exactly its users' flags, as a
# precompiled header is only taken under the flags it was made with. GCC loads a precompiled
# header whole, which cost about what it saved, and it changed what GCC 12 warned of in inlined
# library code; its trees have none.
function(tovra_add_shared_headers)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  add_library(tovra_library_headers OBJECT ${PROJECT_SOURCE_DIR}/cmake/shared_headers.cpp)
  target_link_libraries(tovra_library_headers PRIVATE tovra_options)
  target_precompile_headers(tovra_library_headers PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_headers.h)
  if(NOT TOVRA_FUZZ)
    add_executable(tovra_test_headers ${PROJECT_SOURCE_DIR}/cmake/shared_headers.cpp)
    target_link_libraries(tovra_test_headers PRIVATE tovra_options GTest::gtest GTest::gmock GTest::gtest_main)
    tovra_test_compile_options(tovra_test_headers)
    target_precompile_headers(tovra_test_headers PRIVATE ${PROJECT_SOURCE_DIR}/cmake/test_headers.h)
  endif()
endfunction()

# tovra_bench(name SOURCES ... LIBS ...): a Google Benchmark executable (not run by CTest).
function(tovra_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVRA_BENCH OR TOVRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tovra_options ${ARG_LIBS} benchmark::benchmark)
endfunction()

# tovra_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built only with TOVRA_FUZZ.
function(tovra_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TOVRA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tovra_options ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TOVRA_FUZZERS ${name})
endfunction()
