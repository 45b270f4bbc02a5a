# Run at every build (cmake -P): writes build_info.cpp, touching it only when
# its content changes. Inputs: SOURCE_DIR, OUTPUT, TEMPLATE, CXX, CXX_ID.
set(GIT_COMMIT_CODE "")
if(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(SUBSTRING "${head}" 0 7 GIT_COMMIT_CODE)
  endif()
endif()
# The build date is the commit's unless SOURCE_DATE_EPOCH says otherwise,
# so that one commit always builds the same files; without either, now.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP BUILD_DATE_TIME "%Y-%m-%d %H:%M:%S" UTC)
else()
  string(TIMESTAMP BUILD_DATE_TIME "%Y-%m-%d %H:%M:%S")
endif()
if(CXX_ID STREQUAL "Clang")
  execute_process(COMMAND ${CXX} -dumpversion OUTPUT_VARIABLE version ERROR_QUIET)
else()
  execute_process(COMMAND ${CXX} -dumpfullversion OUTPUT_VARIABLE version ERROR_QUIET)
endif()
string(REGEX REPLACE "\n.*" "" TOOLCHAIN_VERSION "${version}")
string(REPLACE "\"" "\\\"" TOOLCHAIN_VERSION "${TOOLCHAIN_VERSION}")
if(CXX_ID STREQUAL "Clang")
  set(TOOLCHAIN_LABEL "clang++")
else()
  set(TOOLCHAIN_LABEL "g++")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
