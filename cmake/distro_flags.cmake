# The distribution's hardening flags, as Debian builds its own packages:
# dpkg-buildflags with every hardening feature (stack protector,
# _FORTIFY_SOURCE, format checks, full RELRO with BIND_NOW; PIE is the
# compiler's default). The build type keeps its say over optimisation and
# debug information, so -O and -g are left to it. Sanitizer and fuzzing
# builds instrument the code themselves and do without.
#
# The build and source paths are mapped away (-ffile-prefix-map), so that
# two builds of one commit in different folders give the same files.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
set(distro_default OFF)
if(DPKG_BUILDFLAGS AND NOT SANITIZE AND NOT BUILD_FUZZERS)
  set(distro_default ON)
endif()
option(DISTRO_BUILD_FLAGS "Build with the flags of dpkg-buildflags" ${distro_default})

if(DISTRO_BUILD_FLAGS)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "DISTRO_BUILD_FLAGS needs dpkg-buildflags (package dpkg-dev)")
  endif()
  # dpkg-buildflags --get NAME, hardening in full.
  function(distro_flags name out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${name}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${name} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    # Its own prefix map names the folder it ran in; ours follow.
    list(FILTER flags EXCLUDE REGEX "^-(g|O[0-9s]?|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
    list(JOIN flags " " flags)
    set(${out} "${flags}" PARENT_SCOPE)
  endfunction()
  distro_flags(CPPFLAGS cppflags)
  distro_flags(CFLAGS cflags)
  distro_flags(CXXFLAGS cxxflags)
  distro_flags(LDFLAGS ldflags)
  # The build folder's map comes last: the compiler tries the last one
  # first, and the build folder may lie inside the source folder.
  set(prefix_maps "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  string(APPEND CMAKE_C_FLAGS " ${cppflags} ${cflags} ${prefix_maps}")
  string(APPEND CMAKE_CXX_FLAGS " ${cppflags} ${cxxflags} ${prefix_maps}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${ldflags}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${ldflags}")
  string(APPEND CMAKE_MODULE_LINKER_FLAGS " ${ldflags}")
  message(STATUS "Distribution flags: ${cppflags} ${cxxflags} ${ldflags}")
endif()
