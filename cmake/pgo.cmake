# Profile-guided optimisation (g++), on in the release preset: the build first makes pelorin and
# the development homeserver instrumented in <build>/pgo/build, runs scripts/pgo-train.sh with
# them (a mix of alerts forwarded over loopback; it writes the profile to <build>/pgo/profile),
# and then compiles everything with that profile: the branches taken, the functions called and
# the code that never runs in a forward are known, so hot paths are laid out and inlined for it.
# Paths in the profile are relative to the build folder (-fprofile-prefix-path), so that the
# optimised build finds each object's counts under its own path. A code change rebuilds the
# instrumented binary, trains again and recompiles every object with the new profile.
#   include(cmake/pgo.cmake) before the targets; pelorin_pgo_depend() after them.
option(PELORIN_PGO "Optimise with the profile of a training run (g++; the release preset)" OFF)
set(PELORIN_PGO_GENERATE "" CACHE PATH
    "Set by a profile-guided build for its instrumented build: where the profile goes")
mark_as_advanced(PELORIN_PGO_GENERATE)
set(PELORIN_PGO_STAMP "")

if(PELORIN_PGO_GENERATE)
  add_compile_options(-fprofile-generate=${PELORIN_PGO_GENERATE}
                      -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=atomic)
  add_link_options(-fprofile-generate=${PELORIN_PGO_GENERATE})
elseif(PELORIN_PGO AND (SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  message(STATUS "PELORIN_PGO needs g++ and no sanitizer: built without a profile")
elseif(PELORIN_PGO)
  include(ExternalProject)
  set(pgo ${CMAKE_BINARY_DIR}/pgo)
  ExternalProject_Add(pelorin_pgo_instrumented
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${pgo}/build
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
               -DPELORIN_DEFAULT_HOMESERVER=${PELORIN_DEFAULT_HOMESERVER}
               -DPELORIN_BUILD_TESTS=OFF -DPELORIN_PGO=OFF
               -DPELORIN_PGO_GENERATE=${pgo}/profile
    BUILD_ALWAYS ON  # its own build decides what is out of date
    BUILD_BYPRODUCTS ${pgo}/build/pelorin ${pgo}/build/pelorin-devhomeserver
    INSTALL_COMMAND "")
  file(GLOB fixtures CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fixtures/*.json)
  add_custom_command(
    OUTPUT ${pgo}/trained
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${pgo}/profile
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/pgo-train.sh ${pgo}/build
    COMMAND ${CMAKE_COMMAND} -E touch ${pgo}/trained
    DEPENDS ${pgo}/build/pelorin ${pgo}/build/pelorin-devhomeserver
            ${PROJECT_SOURCE_DIR}/scripts/pgo-train.sh ${fixtures}
    COMMENT "Training run of the instrumented pelorin (scripts/pgo-train.sh)"
    VERBATIM)
  add_custom_target(pelorin_pgo_profile DEPENDS ${pgo}/trained)
  add_dependencies(pelorin_pgo_profile pelorin_pgo_instrumented)
  # Functions the training never ran are optimised as without a profile, not for size.
  add_compile_options(-fprofile-use=${pgo}/profile -fprofile-prefix-path=${CMAKE_BINARY_DIR}
                      -fprofile-partial-training -Wno-missing-profile)
  set(PELORIN_PGO_STAMP ${pgo}/trained)
endif()

# Every compiled target of directory `dir` and below waits for the training run, and each of its
# objects is compiled again after a new one.
function(pelorin_pgo_depend dir)
  if(NOT PELORIN_PGO_STAMP)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${t} pelorin_pgo_profile)
      get_target_property(sources ${t} SOURCES)
      foreach(s IN LISTS sources)
        get_filename_component(s ${s} ABSOLUTE BASE_DIR ${dir})
        set_property(SOURCE ${s} DIRECTORY ${dir} APPEND PROPERTY OBJECT_DEPENDS
                     ${PELORIN_PGO_STAMP})
      endforeach()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d IN LISTS subdirs)
    pelorin_pgo_depend(${d})
  endforeach()
endfunction()
