#pragma once
// GoogleTest prints a value with PrintToString<T>, which every test source would otherwise
// compile again for the same few types (a tenth of the tests' object code). These are
// compiled once, in printers.cpp; the tests' precompiled header brings this in first.
// A source compiled without it simply makes its own copies.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#define TESTSUPPORT_PRINTERS(X)                     \
  X(std::string)                                    \
  X(std::string_view)                               \
  X(const char*)                                    \
  X(const void*)                                    \
  X(std::nullptr_t)                                 \
  X(bool)                                           \
  X(int)                                            \
  X(unsigned)                                       \
  X(unsigned long)                                  \
  X(double)                                         \
  X(std::nullopt_t)                                 \
  X(std::optional<std::string>)                     \
  X(std::optional<unsigned>)                        \
  X(std::vector<std::string>)                       \
  X(std::vector<std::vector<std::string>>)          \
  X(std::filesystem::path)

#define TESTSUPPORT_EXTERN_PRINTER(T) extern template std::string testing::PrintToString<T>(T const&);
TESTSUPPORT_PRINTERS(TESTSUPPORT_EXTERN_PRINTER)
#undef TESTSUPPORT_EXTERN_PRINTER
