// Compiled with GNU extensions on, where the compiler predefines `linux`: the Linux reader's
// namespace must still be usable.
#if !defined(linux)
#error "this file must be compiled in a GNU language mode"
#endif

#include <gtest/gtest.h>

#include "agent/discovery/fabric/linux.hpp"
#include "support/paths.hpp"

TEST(LinuxFabric, NamespaceSurvivesGnuExtensions) {
  testsupport::TempDir dir;
  EXPECT_TRUE(fabric::linux::rdma_devices_by_interface(dir / "none").empty());
}
