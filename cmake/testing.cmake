# Test helpers that need a private network namespace for every case.

# add_db_test(name SOURCES ... LIBS ... [LABELS ...]): a unit test that needs
# a real MariaDB server. Every test case runs in a private network namespace
# of its own (scripts/in-netns.sh), where it may start its server on the
# daemon's fixed port 3306 while other cases run in parallel. Labelled "db".
function(add_db_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  # gtest_discover_tests runs the cases through the target's emulator,
  # which is taken from this variable when the target is made.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh)
  add_unit_test(${name} SOURCES ${T_SOURCES} LIBS testsupport ${T_LIBS} LABELS db ${T_LABELS}
                PROGRAMS ${T_PROGRAMS})
endfunction()

# add_netns_test(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest program
# whose every test case runs in a private network namespace of its own
# (scripts/in-netns.sh), so that cases may start servers on the site's fixed
# addresses (192.168.17.14:6090, 127.0.0.1:10601, :5038, :3306) while other
# cases run in parallel.
function(add_netns_test name)
  cmake_parse_arguments(T "SERIAL" "PREFIX" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  # gtest_discover_tests runs the cases through the target's emulator,
  # which is taken from this variable when the target is made.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/in-netns.sh)
  set(serial "")
  if(T_SERIAL)
    set(serial SERIAL)
  endif()
  add_unit_test(${name} ${serial} PREFIX "${T_PREFIX}" SOURCES ${T_SOURCES} LIBS ${T_LIBS}
                LABELS ${T_LABELS} PROGRAMS ${T_PROGRAMS})
endfunction()
