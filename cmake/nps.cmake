# nps_library(NAME SOURCES... [DEPS targets...])
#   A static library whose headers are included as "platform/...", "internal/...".
function(nps_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "nps_library(${name}): no sources")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# nps_test(NAME SOURCES... [DEPS targets...] [LABELS labels...])
#   A GoogleTest binary registered with CTest, one CTest test per test case, run from the
#   repository root. Tests that need PostgreSQL read NPS_TEST_DATABASE_URL (scripts/test sets it).
function(nps_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(TARGET test_pch)
    target_precompile_headers(${name} REUSE_FROM test_pch)
  endif()
  # No test here skips on purpose: a suite whose set-up failed reports its tests as skipped, and
  # CTest must count that as the failure it is, by exit status.
  set(props TIMEOUT 300 SKIP_REGULAR_EXPRESSION "NPS-NEVER-SKIPS")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()

# nps_test_folder(DEPS targets...)
#   Every *_test.cpp of the calling folder becomes its own test binary, named after the folder
#   and the file (tests/platform/http/router_test.cpp -> platform_http_router_test).
function(nps_test_folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    nps_test(${prefix}_${base} SOURCES ${src} DEPS ${ARG_DEPS} test_support)
  endforeach()
endfunction()
