#pragma once
#include "agent/a/one.hpp"
