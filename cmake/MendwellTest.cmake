# mendwell_add_test(<name> LABELS <label>... SOURCES <file>... LIBS <target>...)
# One GoogleTest executable; every test in it is registered with CTest under the
# given labels. Labels carry their own timeouts (unit 60 s, integration 300 s,
# gui 120 s, slow 900 s).
find_package(GTest REQUIRED)
include(GoogleTest)

function(mendwell_add_test name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(timeout 60)
  if("slow" IN_LIST T_LABELS)
    set(timeout 900)
  elseif("integration" IN_LIST T_LABELS)
    set(timeout 300)
  elseif("gui" IN_LIST T_LABELS)
    set(timeout 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # gtest_discover_tests flattens list-valued PROPERTIES (several labels, several
  # environment entries), so the properties are set by a script CTest reads after
  # the discovered tests are defined.
  set(env "MENDWELL_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;QT_QPA_PLATFORM=offscreen")
  set(props_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake")
  file(WRITE "${props_file}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
    "    LABELS [==[${T_LABELS}]==]\n"
    "    TIMEOUT ${timeout}\n"
    "    ENVIRONMENT [==[${env}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props_file}")
endfunction()
