# Compiler flags and the small helpers every module's CMakeLists.txt uses.
include(GNUInstallDirs)

# Everything we run lands in <build>/bin, beside <build>/share/quoltvpn, the same shape as an install.
set(QUOLT_STAGE_DIR "${CMAKE_BINARY_DIR}")
set(QUOLT_BIN_DIR "${QUOLT_STAGE_DIR}/bin")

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
function(quolt_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quolt_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS cpp
                       ENVIRONMENT "QUOLT_BIN_DIR=${QUOLT_BIN_DIR}")
endfunction()

# quolt_script_test(<name> COMMAND ...): a test of the Python or shell resources. The sanitizer build
# skips them (label "script"): they exercise no compiled code.
function(quolt_script_test name)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT ARG_WORKING_DIRECTORY)
    set(ARG_WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY "${ARG_WORKING_DIRECTORY}")
  set_tests_properties(${name} PROPERTIES LABELS script)
endfunction()
