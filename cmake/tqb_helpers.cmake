# tqb_add_layer(NAME name SOURCES ... [DEPS ...])
# A static internal library rooted at src/, so that every header is included
# by its path below src/ ("platform/afx/cstring.h").
function(tqb_add_layer)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>)
  target_compile_definitions(${L_NAME} PRIVATE TQB_BUILDING_LIBRARY)
  if(L_DEPS)
    target_link_libraries(${L_NAME} PUBLIC ${L_DEPS})
  endif()
endfunction()

# tqb_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; its cases are discovered when CTest runs, so a
# build never has to execute a test binary. A parameterised case is listed
# under its name as GoogleTest gives it (a name generator's, or its index),
# never with its value printed into the name: values can be kilobytes long.
function(tqb_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(props "")
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${props})
endfunction()
