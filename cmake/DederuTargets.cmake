# One helper per kind of target, so every module is declared the same way.

# dederu_module(NAME SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library "dederu_<NAME>" whose public headers are included as
# "<NAME>/header.hpp" from src/.
function(dederu_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(dederu_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dederu_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dederu_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# dederu_unit_tests(NAME SOURCES ... DEPS ...)
# A GoogleTest executable "unit_<NAME>" registered with CTest under the label "unit".
function(dederu_unit_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(unit_${name} ${ARG_SOURCES})
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/unit)
  gtest_discover_tests(unit_${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
endfunction()

# dederu_python_test(NAME SCRIPT [LABEL label] [TIMEOUT seconds])
# A Python unittest script run against the built programs. It finds them through
# DEDERU_BUILD_DIR and the sources through DEDERU_SOURCE_DIR.
function(dederu_python_test name script)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL integration)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name} COMMAND ${DEDERU_PYTHON} -m unittest -v ${script}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "DEDERU_BUILD_DIR=${CMAKE_BINARY_DIR};DEDERU_SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;PYTHONPATH=${PROJECT_SOURCE_DIR}/tests")
endfunction()
