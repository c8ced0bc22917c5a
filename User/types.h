// Types and index enums shared by every firmware module.
#pragma once

#include <stdint.h>

enum Axis_Enum : uint8_t {
    X_AXIS = 0,
    Y_AXIS = 1,
    Z_AXIS = 2,
    E_AXIS = 3,
    E1_AXIS = 4,
    E2_AXIS = 5
};
enum Hotend_Enum : uint8_t { NOZZLE0 = 0, NOZZLE1 = 1, NOZZLE2 = 2, BED = 3 };
enum Endstop_Enum : uint8_t { X_MIN = 0, X_MAX = 1, Y_MIN = 2, Y_MAX = 3, Z_MIN = 4, Z_MAX = 5 };

// One-byte flags.
enum FunctionalState : uint8_t { DISABLE = 0, ENABLE = 1 };
enum FlagStatus : uint8_t { RESET = 0, SET = 1 };

constexpr unsigned HEATER_SLOTS = 5;  // four heaters and a fifth slot with no hardware
constexpr unsigned NUM_AXIS = 4;      // X, Y, Z, E
constexpr unsigned NUM_MOTORS = 6;    // X, Y, Z, E, E1, E2
constexpr unsigned NUM_TOWERS = 3;

// One load of a plain variable that another context may change meanwhile, never
// kept in a register or repeated: for fields of a larger record (the settings image)
// read in a wait loop. Variables of their own are declared volatile instead.
template <typename T>
inline T shared_read(const T &v) {
    return *static_cast<const volatile T *>(&v);
}
