# qp_library(name SOURCES ... DEPS ... PRIVATE_DEPS ...): a static library of one subsystem.
# PRIVATE_DEPS are used by its sources only, not by its headers.
function(qp_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# qp_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
# Tests find the repository's data through QP_DATA_DIR and built binaries through QP_BIN_DIR.
function(qp_test name)
  if(NOT QUILLPOST_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QP_DATA_DIR="${QP_DATA_DIR}"
                                             QP_BIN_DIR="${CMAKE_BINARY_DIR}")
  # The test programs' own code is built without optimisation whatever the build type: at -O2
  # their GoogleTest code takes twice as long to compile and runs no faster in any way that
  # matters. The code under test keeps the build type's flags. Not for Windows: there the main
  # thread's stack (2 MiB under Wine) is too small for unoptimised frames of the inline
  # destructors that free the deepest JSON documents, and only a few test programs are built.
  if(NOT CMAKE_CROSSCOMPILING)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # One CTest test per program, run through the emulator (Wine): discovering the cases
    # would start every program once more at build time.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED wine)
  else()
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# qp_subsystem(name DEPS ... PRIVATE_DEPS ... TEST_DEPS ...): the library qp_<name> from every
# *.cpp of the calling folder except *_test.cpp, and the unit-test executable <name>_test from
# every *_test.cpp, linked with TEST_DEPS besides (e.g. qp_testing, nlohmann_json).
# Extra sources (generated files) can be added with target_sources afterwards.
function(qp_subsystem name)
  cmake_parse_arguments(A "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  qp_library(qp_${name} SOURCES ${srcs} DEPS ${A_DEPS} PRIVATE_DEPS ${A_PRIVATE_DEPS})
  if(tests)
    qp_test(${name}_test SOURCES ${tests} DEPS qp_${name} ${A_TEST_DEPS})
  endif()
endfunction()

# qp_fuzz_target(name SOURCES ... DEPS ...): a libFuzzer executable. Its code is instrumented
# like the rest of the fuzz build; linking adds libFuzzer's main.
function(qp_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(qp_add_subfolders)
  file(GLOB children ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
