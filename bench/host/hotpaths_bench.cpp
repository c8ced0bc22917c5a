// Host timings of the paths the Cortex-M3 bench counts (bench/m3): the step tick,
// the homing tick, one delta segment, a G1 line through the dispatcher, the
// temperature tick and its control pass, and the serial intake on the simulated
// port. They show where host time goes when the simulator runs; the chip's budget is
// judged from the instruction counts, not from these.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Command.h"
#include "Command_delta.h"
#include "adc.h"
#include "endstop.h"
#include "harness.h"
#include "main.h"
#include "planner.h"
#include "planner_home.h"
#include "setting.h"
#include "step_motor.h"
#include "stm32f10x_it.h"
#include "usart1.h"

namespace {

void power_up(float z) {
    Get_Printer_Base_Setting();
    Delta_Init();
    Mixer_Init();
    Block_clean();
    Current_Block_Clean();
    const float start[4] = {0.0f, 0.0f, z, 0.0f};
    for (unsigned i = 0; i < NUM_AXIS; i++) Current_Position[i] = Destination[i] = start[i];
    calculate_delta(Current_Position);
    plan_init();
    Position_known_set(true);  // as after homing: moves of X, Y and Z are taken
    percentage = 100;
    Previous_Feedrate = Current_Feedrate = 50.0f;
    serial_axis_move_cmd = 0;
    color_change_flag = 0;
    const uint8_t single[3] = {100, 0, 0};
    Apply_mix_rate(single);
}

void command(const char *line) {
    memset(Command_Buffer, 0, sizeof Command_Buffer);
    strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
    Processing_command();
}

// ---------------------------------------------------------------- step tick
// A 10 mm extruding move at 50 mm/s (40 segments, mostly cruise), queued again
// whenever it has been stepped out; the queueing is not timed.
void step_ticks(benchmark::State &state, bool gradient) {
    power_up(0.3f);
    if (gradient) {
        basic_axis_position[Z_AXIS] = Current_Position[Z_AXIS] - 0.5f;
        color_change_flag = 1;
    }
    float x = -5.0f, e = 0.0f;
    int64_t ticks = 0;
    for (auto _ : state) {
        if (!Blocks_queued_status() && Current_Block == nullptr) {
            state.PauseTiming();
            x = -x;
            e += 10.0f * 0.033f;
            char line[64];
            snprintf(line, sizeof line, "G1 X%.1f Y0 E%.4f F3000", (double)x, (double)e);
            command(line);
            if (gradient && color_change_flag == 0) color_change_flag = 1;
            state.ResumeTiming();
        }
        TIM8_UP_IRQHandler();
        ticks++;
    }
    state.SetItemsProcessed(ticks);
}

void BM_StepTick_PrintMove(benchmark::State &state) { step_ticks(state, false); }
void BM_StepTick_PrintMoveGradient(benchmark::State &state) { step_ticks(state, true); }

// ---------------------------------------------------------------- homing tick
void BM_HomingTick(benchmark::State &state) {
    power_up(100.0f);
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        normal_end_signal[i] = 0;
        touch_end_signal[i] = 1;
        endstop_status[i] = 0;
    }
    Autohome_start();
    for (auto _ : state) {
        if (!Autohome_busy()) {
            state.PauseTiming();
            Autohome_start();  // the switches never close: fast approach throughout
            state.ResumeTiming();
        }
        TIM8_UP_IRQHandler();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- delta segment
// The segmenter's loop body: segment end, carriage heights, planner append with its
// look-ahead, along a 40 mm circle at 50 mm/s (0.25 mm segments) with extrusion.
void BM_DeltaSegment(benchmark::State &state) {
    const bool full = state.range(0) != 0;
    power_up(0.3f);
    constexpr double PI = 3.14159265358979323846;
    constexpr int POINTS = 1006;
    int k = 0;
    float e = 0;
    for (auto _ : state) {
        const double a = 2 * PI * (k++ % POINTS) / POINTS;
        const float target[4] = {static_cast<float>(40 * cos(a)), static_cast<float>(40 * sin(a)),
                                 0.3f, e += 0.25f * 0.033f};
        calculate_delta(target);
        Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], target[E_AXIS], 50.0f, 0);
        const uint8_t queued =
            static_cast<uint8_t>((block_buffer_head - block_buffer_tail) & (BLOCK_BUFFER_SIZE - 1));
        if (!full || queued >= BLOCK_BUFFER_SIZE - 1) Discard_current_block();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- G1 line
void BM_ProcessingCommand_G1(benchmark::State &state) {
    power_up(0.3f);
    command("G1 X0 Y0 F2400");
    float e = 0;
    bool out = false;
    int64_t segments = 0;
    for (auto _ : state) {
        state.PauseTiming();
        while (Blocks_queued_status()) Discard_current_block();
        out = !out;
        e += 8.0f * 0.033f;
        char line[64];
        snprintf(line, sizeof line, "G1 X%s Y3.1 E%.5f", out ? "8.0" : "0.0", (double)e);
        memset(Command_Buffer, 0, sizeof Command_Buffer);
        strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
        const uint8_t head = block_buffer_head;
        state.ResumeTiming();
        Processing_command();
        segments += (block_buffer_head - head) & (BLOCK_BUFFER_SIZE - 1);
    }
    state.counters["segments"] =
        benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate);
}

// ---------------------------------------------------------------- temperature
void nozzle_and_bed_samples(uint32_t &noise) {
    for (unsigned h = 0; h < ADC_INPUTS; h++) {
        noise = noise * 1103515245u + 12345u;
        const int32_t base = h == BED ? Temperature_Table_B3950[60] : Temperature_Table_B3950[200];
        Current_ADC_Raw[h] =
            static_cast<uint16_t>(base + static_cast<int32_t>((noise >> 16) % 7) - 3);
    }
}

void temperature_setup() {
    power_up(0.3f);
    Setting.targe_temperature[NOZZLE0] = 200;
    Setting.targe_temperature[BED] = 60;
    for (unsigned h = 0; h < HEATER_SLOTS; h++) Current_Temperature[h] = h == BED ? 60 : 200;
}

void BM_TemperatureTick(benchmark::State &state) {
    temperature_setup();
    uint32_t noise = 1;
    for (auto _ : state) {
        nozzle_and_bed_samples(noise);
        TIM6_IRQHandler();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ControlPass(benchmark::State &state) {
    temperature_setup();
    uint32_t noise = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (unsigned s = 0; s < TEMPERATURE_SAMPLES; s++) {
            nozzle_and_bed_samples(noise);
            for (unsigned h = 0; h < ADC_THERMISTORS; h++)
                temperature_buffer[h][s] = static_cast<float>(Current_ADC_Raw[h]);
        }
        state.ResumeTiming();
        Gloabl_temperature_control();
    }
}

// ---------------------------------------------------------------- serial intake
// Numbered slicer lines through the simulated USART1 and its receive interrupt, as
// the firmware takes them in on the simulator (the virtual time of each byte's frame
// included); the main loop's part is left out.
void BM_SerialIntake_Line(benchmark::State &state) {
    harness::boot_serial_only();
    int64_t bytes = 0;
    long n = 0;
    for (auto _ : state) {
        char body[80], line[96];
        ++n;
        snprintf(body, sizeof body, "N%ld G1 X%.3f Y%.3f E%.5f", n, 12.5 + (n % 50) * 0.7,
                 -8.25 + (n % 30) * 0.3, 0.0331 * (n % 1000));
        uint8_t c = 0;
        for (const char *p = body; *p; p++) c ^= static_cast<uint8_t>(*p);
        const int length = snprintf(line, sizeof line, "%s*%u\n", body, c);
        harness::send(line);
        harness::settle_serial();
        bufread_count = bufwrite_count;  // the main loop took the line
        bufindr = bufindw;
        bytes += length;
    }
    state.SetBytesProcessed(bytes);
    harness::take_output();
}

}  // namespace

BENCHMARK(BM_StepTick_PrintMove);
BENCHMARK(BM_StepTick_PrintMoveGradient);
BENCHMARK(BM_HomingTick);
BENCHMARK(BM_DeltaSegment)->Arg(0)->Arg(1)->ArgName("full_ring");
BENCHMARK(BM_ProcessingCommand_G1);
BENCHMARK(BM_TemperatureTick);
BENCHMARK(BM_ControlPass);
BENCHMARK(BM_SerialIntake_Line);
