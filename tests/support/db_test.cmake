# add_db_test(name SOURCES ... LIBS ... [LABELS ...]): a unit test that needs
# a real MariaDB server. Every test case runs in a private network namespace
# of its own (scripts/in-netns.sh), where it may start its server on the
# daemon's fixed port 3306 while other cases run in parallel. Labelled "db".
include_guard(GLOBAL)

function(add_db_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  # gtest_discover_tests runs the cases through the target's emulator,
  # which is taken from this variable when the target is made.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh)
  add_unit_test(${name} SOURCES ${T_SOURCES} LIBS testsupport ${T_LIBS} LABELS db ${T_LABELS})
endfunction()
