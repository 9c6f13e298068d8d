// The tests' precompiled header: the project's outside headers and
// GoogleTest with GoogleMock (cmake/precompiled.cmake).
#pragma once

#include "core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
