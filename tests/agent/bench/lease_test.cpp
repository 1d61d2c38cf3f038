#include "agent/bench/lease.hpp"

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace {

using bench::lease::Lease;

TEST(ServeLease, ObjectOrArrayElseNoLease) {
  struct Case {
    const char* text;
    std::optional<Lease> want;
  } cases[] = {
      {R"({"pid": 10, "port": 8000, "model": "m", "owner_pid": 20})", Lease{10, 8000, "m", 20}},
      {R"( {"owner_pid": 20, "extra": [1, {"x": null}], "model": "m", "port": 8000, "pid": 10} )",
       Lease{10, 8000, "m", 20}},
      {"[10, 8000, \"m\", 20]\n", Lease{10, 8000, "m", 20}},
      {R"({"pid": 10, "port": 8000, "model": "m"})", std::nullopt},
      {R"({"pid": 10, "port": 70000, "model": "m", "owner_pid": 20})", std::nullopt},
      {R"({"pid": -1, "port": 8000, "model": "m", "owner_pid": 20})", std::nullopt},
      {R"({"pid": 4294967296, "port": 8000, "model": "m", "owner_pid": 20})", std::nullopt},
      {R"({"pid": 10, "pid": 11, "port": 8000, "model": "m", "owner_pid": 20})", std::nullopt},
      {R"({"pid": "10", "port": 8000, "model": "m", "owner_pid": 20})", std::nullopt},
      {"[10, 8000, \"m\"]", std::nullopt},
      {R"({"pid": 10, "port": 8000, "model": "m", "owner_pid": 20} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::lease::parse(c.text), c.want) << c.text;
}

TEST(ServeLease, ReadFromTheEngineHome) {
  testsupport::TempDir home;
  io::fs::StdFileSystem files;
  EXPECT_EQ(bench::lease::read(files, home.path()), std::nullopt);
  testsupport::write_file(home / "serve-lease.json", R"({"pid": 1, "port": 2, "model": "q", "owner_pid": 3})");
  EXPECT_EQ(bench::lease::read(files, home.path()), (Lease{1, 2, "q", 3}));
}

}  // namespace
