#pragma once
#include "agent/b/two.hpp"
