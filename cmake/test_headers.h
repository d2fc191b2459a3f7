// What nearly every test program includes, precompiled once per clang build tree: the test
// framework, the standard library parts the tests use most, the formatting and result libraries,
// and the project's error type and UI layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/error.h"
#include "ui/ui.h"
