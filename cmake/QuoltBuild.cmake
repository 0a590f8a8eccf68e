# Compiler flags and the small helpers every module's CMakeLists.txt uses.
include(GNUInstallDirs)

# Everything we run lands in <build>/bin, beside <build>/share/quoltvpn, the same shape as an install.
set(QUOLT_STAGE_DIR "${CMAKE_BINARY_DIR}")
set(QUOLT_BIN_DIR "${QUOLT_STAGE_DIR}/bin")
# The checkout's root, for the test-support files that the helpers below refer to.
get_filename_component(QUOLT_SOURCE_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(quolt_flags INTERFACE)
target_compile_options(quolt_flags INTERFACE -Wall -Wextra -Werror -fstack-protector-strong)
if(WIN32)
  # PE has no RELRO and no -pie: its equivalents are a relocatable image (ASLR, 64-bit entropy) and
  # a non-executable stack and heap. MinGW keeps the stack protector's runtime in libssp, which the
  # compiler driver links only when it sees the flag at link time too.
  target_link_options(quolt_flags INTERFACE -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat
                                            -fstack-protector-strong)
else()
  target_link_options(quolt_flags INTERFACE -Wl,-z,relro -Wl,-z,now -pie)
endif()
if(QUOLT_SANITIZE)
  target_compile_options(quolt_flags INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=all
                                              -fno-omit-frame-pointer)
  target_link_options(quolt_flags INTERFACE -fsanitize=address,undefined)
else()
  # _FORTIFY_SOURCE needs optimisation and conflicts with ASan's own interceptors.
  target_compile_definitions(quolt_flags INTERFACE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
if(QUOLT_FUZZ)
  target_compile_options(quolt_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(quolt_flags INTERFACE -fsanitize=address,undefined)
endif()

# quolt_library(<name> SOURCES ... [DEPS ...]): a module's static library, target quolt::<name>,
# with its public headers in <module>/include.
function(quolt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quolt_${name} STATIC ${ARG_SOURCES})
  add_library(quolt::${name} ALIAS quolt_${name})
  target_include_directories(quolt_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(quolt_${name} PUBLIC ${ARG_DEPS} PRIVATE quolt_flags ${ARG_PRIVATE_DEPS})
endfunction()

# quolt_executable(<name> SOURCES ... [DEPS ...]): a program staged in <build>/bin and installed.
function(quolt_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quolt_flags ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUOLT_BIN_DIR}")
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# quolt_test(<name> SOURCES ... [DEPS ...]): a GoogleTest program whose cases CTest lists one by one.
# Each program carries the skip rule (tests/support/src/skip_rule.cpp): with CI set a skipped test
# fails; elsewhere CTest shows it as skipped.
function(quolt_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET quolt_skip_rule)
    # Objects, not an archive: the rule installs itself from a static initialiser that nothing
    # references, which a linker would leave out of a static library.
    add_library(quolt_skip_rule OBJECT "${QUOLT_SOURCE_ROOT}/tests/support/src/skip_rule.cpp")
    target_link_libraries(quolt_skip_rule PRIVATE quolt_flags GTest::gtest)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quolt_flags ${ARG_DEPS} quolt_skip_rule GTest::gmock
                                        GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS cpp
                       ENVIRONMENT "QUOLT_BIN_DIR=${QUOLT_BIN_DIR}")
endfunction()

# quolt_script_test(<name> [SKIPPABLE] COMMAND ... [WORKING_DIRECTORY <dir>]): a test of the Python
# or shell resources. The sanitizer build leaves them out (label "script"): they exercise no
# compiled code.
#   SKIPPABLE: the command may end as skipped, with status 77 from a skip rule (quolt_skip of
#     tests/support/skip.sh, or tests/support/unittest_runner.py), which fails instead when CI is
#     set. It runs through tests/support/skippable.sh, so that no other 77 passes for a skip.
# quolt_script_test(<name> UNITTEST <argument>... [WORKING_DIRECTORY <dir>]): Python unittest suites,
#   as `python3 -m unittest <argument>...` runs them, through the runner that reports skips: a
#   SKIPPABLE command.
function(quolt_script_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "SKIPPABLE" "WORKING_DIRECTORY" "COMMAND;UNITTEST" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(ARG_UNITTEST)
    # The servers' own interpreter runs the server resources: the suites run on it too.
    set(ARG_COMMAND /usr/bin/python3 -B "${QUOLT_SOURCE_ROOT}/tests/support/unittest_runner.py"
                    ${ARG_UNITTEST})
    set(ARG_SKIPPABLE ON)
  endif()
  if(ARG_SKIPPABLE)
    list(PREPEND ARG_COMMAND bash "${QUOLT_SOURCE_ROOT}/tests/support/skippable.sh")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  set_tests_properties(${name} PROPERTIES LABELS script)
  if(ARG_SKIPPABLE)
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()
