#pragma once
// Three machines on one segment (a bridge in a namespace of its own) for the namespace tests:
// alpha, beta and a third at SUBNET.1, .2 and .3, the namespaces and links tagged with the
// test's letter and each machine's own. Needs root: `skip` says why when it cannot be made.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent_fleet.hpp"
#include "namespaces.hpp"

namespace fleettest {

struct Segment {
  Namespaces spaces;
  std::string alpha, beta, third, hub, skip;
  Tools tools;

  // With `test` 'f' and `third_letter` 'f', the namespaces are tagged fa, fb, ff and fh.
  Segment(char test, char third_letter, const std::string& subnet) : tag_(1, test) {
    if (::geteuid() != 0) {
      skip = "network namespaces need root";
      return;
    }
    const std::string& t = tag_;
    std::string why;
    alpha = spaces.add(t + "a", why);
    if (alpha.empty()) {
      skip = "cannot make a network namespace here: " + why;
      return;
    }
    beta = spaces.add(t + "b", why);
    third = spaces.add(t + third_letter, why);
    hub = spaces.add(t + "h", why);
    EXPECT_FALSE(beta.empty() || third.empty() || hub.empty()) << why;
    EXPECT_EQ(spaces.bridge(hub), "");
    EXPECT_EQ(spaces.attach(alpha, subnet + ".1", hub, t + "a"), "");
    EXPECT_EQ(spaces.attach(beta, subnet + ".2", hub, t + "b"), "");
    EXPECT_EQ(spaces.attach(third, subnet + ".3", hub, t + third_letter), "");
  }
  // The link of the machine tagged `letter` ('a', 'b' or the third's), as `attach` named it.
  std::string link(char letter) const {
    return "cv" + std::to_string(::getpid() % 1000000) + tag_ + letter + "n";
  }

 private:
  std::string tag_;
};

}  // namespace fleettest
