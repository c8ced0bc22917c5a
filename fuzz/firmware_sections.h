// Included first into every firmware source of the fuzz build: the firmware's
// globals go to sections of their own, so the fuzzer can put them back to their
// power-up values before each input (see firmware_reset.h).
#pragma clang section bss = "fw_bss" data = "fw_data"
