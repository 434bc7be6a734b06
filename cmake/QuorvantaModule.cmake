# quorvanta_module(<target> [DEPS ...]): one static library from the *.cpp/*.h of the
# current folder. Every module sees the source root as its include root.
function(quorvanta_module target)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(APPEND sources ${M_SOURCES})
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set(has_cpp FALSE)
  foreach(s IN LISTS sources)
    if(s MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  if(has_cpp)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Sanitizer builds start a process in about a second rather than milliseconds: there each test
# executable runs as this many ctest cases, each a GoogleTest shard, instead of one per test. A
# shard takes every n-th test, so the long tests of one file land in different cases.
set(QUORVANTA_TEST_SHARDS 0 CACHE STRING
    "Run each test executable as this many ctest cases (GoogleTest shards); 0: one per test")

# quorvanta_tests(<folder> DEPS ...): one GoogleTest executable from the folder's *.cpp and *.h.
# Each test is its own ctest case or, with QUORVANTA_TEST_SHARDS above 0, the executable runs as
# that many cases, one GoogleTest shard each. Every test process has a private XDG home (see
# tests/common/test_main.cpp).
function(quorvanta_tests folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT sources)
    return()
  endif()
  set(target tests_${folder})
  add_executable(${target} ${sources} ${PROJECT_SOURCE_DIR}/tests/common/test_main.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock Qt6::Test Qt6::Widgets)
  # One printer for Qt values in every test file: a file that missed it would print bytes.
  set(printers ${PROJECT_SOURCE_DIR}/tests/common/QtPrinters.h)
  target_compile_options(${target} PRIVATE
    "$<IF:$<CXX_COMPILER_ID:MSVC>,/FI${printers},SHELL:-include ${printers}>")
  target_compile_definitions(${target} PRIVATE
    QUORVANTA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANTA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  if(QUORVANTA_TEST_SHARDS GREATER 0)
    math(EXPR last "${QUORVANTA_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}.shard${shard} COMMAND ${target})
      set_tests_properties(${target}.shard${shard} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;GTEST_TOTAL_SHARDS=${QUORVANTA_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}"
        LABELS ${folder})
    endforeach()
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS ${folder})
  endif()
endfunction()
