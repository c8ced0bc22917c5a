// The calibration sequences of bench_calib.cpp: cal_<name>_flash and cal_<name>_ram.
#pragma once

// C linkage keeps the names unmangled, so they match the labels the assembly defines: ldr3 gives
// cal_ldr3_flash and cal_ldr3_ram.
#define CAL_DECLARE(name)                 \
    extern "C" void cal_##name##_flash(); \
    extern "C" void cal_##name##_ram();
// A new sequence needs its CAL entry, a line here and a CAL_ROW in bench_calibration to be
// measured.
CAL_DECLARE(base)
CAL_DECLARE(ldr_ldr)
CAL_DECLARE(ldr_str)
CAL_DECLARE(ldr3)
CAL_DECLARE(ldr_dep)
CAL_DECLARE(str_ldr)
CAL_DECLARE(str_str)
CAL_DECLARE(ldm4)
CAL_DECLARE(push_pop4)
CAL_DECLARE(branch)
CAL_DECLARE(udiv_small)
CAL_DECLARE(udiv_large)
CAL_DECLARE(umull_small)
CAL_DECLARE(umull_large)
CAL_DECLARE(alu4)
#undef CAL_DECLARE
