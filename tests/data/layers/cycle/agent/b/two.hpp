#pragma once
#include "agent/a/one.hpp"
#include "agent/daemon/wiring.hpp"
