# corvane_library(NAME DIR [EXCLUDE regex]): a static library of every .cpp below DIR.
# Include paths are rooted at the repository, so headers are named "core/recipe/raw.hpp".
function(corvane_library name dir)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    corvane_precompiled(${name})
    corvane_unity(${name})
  endif()
endfunction()

# Sources next to each other in a directory share most of what they include; a clash of names
# between two of them (in an anonymous namespace too) fails the build, and is mended by a name.
function(corvane_unity name)
  if(CORVANECTL_UNITY GREATER 1)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANECTL_UNITY})
  endif()
endfunction()

# Sources that instantiate so much that, with their neighbours, their job in the sanitizer
# build would take over two minutes or 1.5 GB: each compiles alone. Call it where their target is
# made (a source's properties belong to a directory).
function(corvane_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(corvane_link name)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${name} INTERFACE ${ARGN})
  else()
    target_link_libraries(${name} PUBLIC ${ARGN})
  endif()
endfunction()

# Precompiled headers: the standard library and fmt headers that nearly every source includes
# are parsed once per build rather than once per source (about a third of a sanitizer build's
# compile time otherwise). Only outside headers go here, so editing a module never rebuilds
# the header. base builds it and every other library reuses it, which works because all
# libraries compile with the same flags and definitions (CMake adds -Winvalid-pch, which says
# when one does not).
# Sources must still include what they use; configuring with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON checks that.
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <cstddef> <cstdint> <filesystem> <functional> <map> <memory> <optional>
  <set> <span> <string> <string_view> <utility> <variant> <vector>
  <fmt/format.h>)

function(corvane_precompiled name)
  if(name STREQUAL "base")
    target_precompile_headers(${name} PRIVATE ${CORVANE_PCH_HEADERS})
  else()
    target_precompile_headers(${name} REUSE_FROM base)
  endif()
endfunction()
