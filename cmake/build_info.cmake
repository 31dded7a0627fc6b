# Writes the four build-time texts of the version block into OUT (only when they change).
#   commit:     `git rev-parse HEAD` of SOURCE_DIR; 40 zeros when the source is no checkout
#   build date: SOURCE_DATE_EPOCH when set (reproducible builds), else the commit's date,
#               else the time of this run; always UTC, RFC 3339 with "Z"
#   builder:    BUILDER when given, else "<compiler id> <compiler version>"
set(commit "0000000000000000000000000000000000000000")
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" len)
    if(len EQUAL 40)
      set(commit "${head}")
      if(epoch STREQUAL "")
        execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE epoch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      endif()
    endif()
  endif()
endif()
if(NOT epoch STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
file(CONFIGURE OUTPUT ${OUT} CONTENT [[
// Generated at build time; see cmake/build_info.cmake.
#pragma once
#define PELORIN_VERSION "@VERSION@"
#define PELORIN_BUILD_DATE "@date@"
#define PELORIN_COMMIT "@commit@"
#define PELORIN_BUILDER "@BUILDER@"
]] @ONLY)
