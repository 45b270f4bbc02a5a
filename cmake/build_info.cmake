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
string(TIMESTAMP BUILD_DATE_TIME "%Y-%m-%d %H:%M:%S")
execute_process(COMMAND ${CXX} --version OUTPUT_VARIABLE version ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" TOOLCHAIN_VERSION "${version}")
string(REPLACE "\"" "\\\"" TOOLCHAIN_VERSION "${TOOLCHAIN_VERSION}")
if(CXX_ID STREQUAL "Clang")
  set(TOOLCHAIN_LABEL "clang++")
else()
  set(TOOLCHAIN_LABEL "g++")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
