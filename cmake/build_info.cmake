# Run at every build (cmake -P): writes build_info.cpp, touching it only when
# its content changes. Inputs: SOURCE_DIR, OUTPUT, TEMPLATE, CXX, CXX_ID,
# VERSION.
#
# The build date is SOURCE_DATE_EPOCH's (in UTC), by default the date of the
# commit built, never the clock's: the same source gives the same program.
set(GIT_COMMIT_CODE "")
set(GIT_TREE_STATE "")
set(commit_epoch "")
if(EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(SUBSTRING "${head}" 0 7 GIT_COMMIT_CODE)
    # Tracked files changed since that commit (a build folder inside the
    # tree is untracked and does not count).
    execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT changes STREQUAL "")
      set(GIT_TREE_STATE "-dirty")
    endif()
    execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE commit_epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(BUILD_DATE_TIME "")
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT commit_epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${commit_epoch}")
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  # string(TIMESTAMP) reads SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP BUILD_DATE_TIME "%Y-%m-%d %H:%M:%S" UTC)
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
set(PACKAGE_VERSION "${VERSION}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
