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

# The link of the corvanectl executable. The static C++ runtime is why fmt is compiled into
# base (base/fmt_compiled.cpp): the shared libfmt would load the shared libstdc++ beside it.
# Relative relocations packed (DT_RELR) keep the position-independent executable's
# relocation table from being read in whole at every start.
function(corvane_program_link target)
  target_link_options(${target} PRIVATE
    -static-libstdc++ -static-libgcc
    -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed -Wl,-z,pack-relative-relocs)
endfunction()

# A build directory configured before the archives were chosen still has the shared
# libraries in its cache; find them again.
foreach(lib OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(${lib} MATCHES "\\.so")
    unset(${lib} CACHE)
  endif()
endforeach()
