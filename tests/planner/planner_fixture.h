// Shared set-up of the planner tests: built-in settings (blank settings page),
// an empty ring, no consumer unless a test starts one.
#pragma once

#include <gtest/gtest.h>

#include "main.h"
#include "planner.h"
#include "setting.h"

class PlannerTest : public ::testing::Test {
protected:
    void SetUp() override { Get_Printer_Base_Setting(); }

    static unsigned queued() {
        return static_cast<uint8_t>(block_buffer_head - block_buffer_tail) % BLOCK_BUFFER_SIZE;
    }
    static block_t &newest() { return block_buffer[prev_block_index(block_buffer_head)]; }
    static block_t &tail_block() { return block_buffer[block_buffer_tail]; }

    // Same carriage height on all three towers (a vertical move of the head).
    static void towers(float height, float e, float feed) {
        Plan_buffer_line(height, height, height, e, feed, 0);
    }
};
