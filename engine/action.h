#pragma once

#include <cstdint>

// The verdict on one mail; the values are stable because other tools read them.
enum class Action : std::int32_t {
    Accept = 0,
    Bounce = 1,
    Defer = 2,
    Drop = 3,
};
