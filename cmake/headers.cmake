# The header checks of the test run, compiled by the ordinary build (target header_check):
# - every header compiles on its own. A header whose own .cpp includes it first is compiled
#   on its own by that source already; each of the others gets a one-line source here.
# - every header compiles after protocol/msg/fleet.hpp, whose `msg::fleet` takes over an
#   unqualified `fleet::` written inside `namespace msg`: one source per library includes
#   that header and then every header of the library.
# Both reuse the libraries' precompiled header, so neither checks the standard library and
# fmt includes; configuring with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON does.
function(corvane_header_check)
  set(out ${PROJECT_BINARY_DIR}/header_check)
  set(srcs)
  foreach(lib base protocol core agent cli)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${lib}/*.hpp)
    list(SORT headers)
    set(after "#include \"protocol/msg/fleet.hpp\"\n")
    foreach(header ${headers})
      string(APPEND after "#include \"${header}\"\n")
      string(REGEX REPLACE "\\.hpp$" ".cpp" source ${header})
      set(first "")
      if(EXISTS ${PROJECT_SOURCE_DIR}/${source})
        file(STRINGS ${PROJECT_SOURCE_DIR}/${source} first REGEX "^#include " LIMIT_COUNT 1)
      endif()
      if(NOT first STREQUAL "#include \"${header}\"")
        string(REPLACE "/" "__" name ${header})
        file(CONFIGURE OUTPUT ${out}/alone/${name}.cpp CONTENT "#include \"${header}\"\n" @ONLY)
        list(APPEND srcs ${out}/alone/${name}.cpp)
      endif()
    endforeach()
    file(CONFIGURE OUTPUT ${out}/after_msg_fleet_${lib}.cpp CONTENT "${after}" @ONLY)
    list(APPEND srcs ${out}/after_msg_fleet_${lib}.cpp)
  endforeach()
  add_library(header_check OBJECT ${srcs})
  target_link_libraries(header_check PRIVATE cli)
  target_precompile_headers(header_check REUSE_FROM base)
endfunction()
