// Test harness: powers the simulated board up, runs the firmware on it and talks
// to it over the simulated serial link as a host would.
//
// The test body is the main-loop context: run_until() runs main-loop passes
// (each of which waits for the next event) until a condition holds between two
// passes or a virtual-time limit passes. Output from the chip is collected from
// the moment of power-up.
#pragma once

#include <functional>
#include <string>

#include "sim.h"
#include "world.h"

namespace harness {

// Power-up: board models reset, output capture on, then the firmware's whole
// start-up (boot announcement included) unless `startup` is false.
void boot(bool startup = true);
// The same with the world's options given (toolpath sampling, start heights, seed).
void boot_with(const WorldOptions &world, bool startup = true);
// Power-up with only the serial port brought up (port, interrupt, receive on),
// for tests of the line intake and the console without the rest of the firmware.
void boot_serial_only();

const std::string &output();  // everything the chip has sent since power-up
std::string take_output();    // what it sent since the last take, and forget it
void send(const std::string &bytes);

// Runs main-loop passes until `done()` holds (checked between passes) or `timeout`
// of virtual time has passed. Returns whether `done()` held. A system reset
// requested by the firmware ends the run (see reset_requested()).
bool run_until(const std::function<bool()> &done, sim::Tick timeout);
void run_for(sim::Tick duration);
// Waits (board_wait only, no main-loop pass) until every byte sent so far has been
// received by the chip and the chip has nothing left to transmit.
void settle_serial(sim::Tick timeout = 5 * sim::SECOND);
bool reset_requested();

// Sends `line` and a line feed, then runs until the output since sending contains
// `until`; returns that output (also when the limit passed without it).
std::string command(const std::string &line, const std::string &until = "ok\r\n",
                    sim::Tick timeout = 10 * sim::SECOND);

// "N<n> <text>*<checksum>", the checksum being the XOR of every byte before '*'.
std::string numbered(long n, const std::string &text);

}  // namespace harness
