# How the shipped program is linked. The agent idles for weeks beside the models it serves,
# and most of its resident memory is not its own data but the pages of the libraries it maps:
# each shared library costs its symbol and relocation tables, its relocated data, and every
# 64 KiB window of code that start-up touches stays mapped. Linking the C++ runtime and the
# crypto library into the executable keeps only the code the program reaches, in one image,
# with no symbol lookups. Only the C library, libm and the smaller C libraries (libsodium,
# libyaml) stay shared. Measured with bench/agent_rss_bench.cpp (`AgentIdleRss`).
#
# The price: an OpenSSL fix shipped by the distribution reaches corvanectl only when it is
# rebuilt. Include this file before cmake/deps.cmake, which finds OpenSSL.

# The crypto (and, once used, TLS) archives of OpenSSL; FindOpenSSL adds what they need.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# In a release build every function and every datum gets a section of its own: --gc-sections
# then drops what nothing reaches, and the program's link can place the code that start-up
# and an idle agent run side by side (see corvane_program_link). The debug builds keep one
# section per source: nothing is shipped from them, and their objects stay shared with CI.
add_compile_options("$<$<CONFIG:Release>:-ffunction-sections;-fdata-sections>")

# The link of the corvanectl executable. The static C++ runtime is why fmt is compiled into
# base (base/fmt_compiled.cpp): the shared libfmt would load the shared libstdc++ beside it.
# Relative relocations packed (DT_RELR) keep the position-independent executable's
# relocation table from being read in whole at every start.
# In a release build, the functions start-up and an idle agent run are placed side by side
# at the start of the code (cmake/hot_code.ld, written by tools/hot_code.sh): the kernel maps
# code 64 KiB at a time around each page touched, so the same functions scattered through the
# image keep most of it resident.
# tools/hot_code.sh profiles a build made without the placement (CORVANECTL_HOT_CODE=OFF):
# valgrind cannot name the functions of an image whose code the script has moved.
option(CORVANECTL_HOT_CODE "Place the code start-up runs together (release builds)" ON)
function(corvane_program_link target)
  set(hot_code ${PROJECT_SOURCE_DIR}/cmake/hot_code.ld)
  target_link_options(${target} PRIVATE
    -static-libstdc++ -static-libgcc
    -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed
    # A program linked at a fixed address (the sanitizer build) has no relative relocations.
    "$<$<NOT:$<BOOL:${CORVANECTL_SANITIZE}>>:LINKER:-z,pack-relative-relocs>"
    "$<$<AND:$<CONFIG:Release>,$<BOOL:${CORVANECTL_HOT_CODE}>>:LINKER:-T,${hot_code}>")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${hot_code})
endfunction()

# A build directory configured before the archives were chosen still has the shared
# libraries in its cache; find them again.
foreach(lib OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(${lib} MATCHES "\\.so")
    unset(${lib} CACHE)
  endif()
endforeach()
