// Cortex-M3 benchmark harness: drives the firmware's hot paths on qemu's netduino2
// with realistic state and brackets every measured call between the region markers
// the counting plugin watches. After each region it prints one line
//     R <label> [<value>]
// so that the n-th line names the n-th count of the plugin (run_bench.py pairs them).
// Lines "RATE <name> <per second>" give the rates of the budget table, computed from
// the built-in settings, and lines "PIN <motor> <step port> <bit> <dir port> <bit>"
// the wiring the pulse-timing check reads the pin log with. Interrupts stay masked
// for the whole run: each handler is called directly, exactly once per measured
// region, through run_irq() (the call stands for the exception: the plugin adds
// entry and exit).
//
// Chip time: the plugin's cycle model runs the pulse clock while a measured call
// runs, and stands still in the harness's own work. The step timer's interrupts
// are placed at their timer's updates (StepTimeline): each update follows the last
// by the period the tick left, so pulse waits and pulse widths come out as on the
// chip.
//
// The STM32F103's APB2 block (GPIO, TIM8, USART1, ...) lies in RAM here (run_bench.py
// moves the image's addresses, netduino2.ld reserves the RAM): the harness puts each
// received byte into USART1's data register with RXNE set, as the receiver would,
// and reads back the step timer's period.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "Command.h"
#include "Command_delta.h"
#include "LCD2004.h"
#include "adc.h"
#include "bench_calib.h"
#include "board.h"
#include "display.h"
#include "endstop.h"
#include "main.h"
#include "menu.h"
#include "planner.h"
#include "planner_home.h"
#include "rotary_encoder.h"
#include "semihost.h"
#include "setting.h"
#include "step_motor.h"
#include "stm32f10x_it.h"
#include "usart1.h"

namespace {

// ---------------------------------------------------------------- output
int failures;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char line[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    semihost_puts(line);
}

void fail(const char *what) {
    say("ERROR %s\n", what);
    failures++;
}

// ---------------------------------------------------------------- regions
using Fn = void (*)();

// One region: the markers around exactly one call through a pointer, so the
// instructions around the call are the same for every measured function and the
// calibration region can take them out.
__attribute__((noinline)) void run_region(Fn fn) {
    bench_region_begin();
    fn();
    bench_region_end();
}

__attribute__((noinline)) void nothing() { __asm volatile(""); }

// A region whose call stands for an interrupt handler's exception.
__attribute__((noinline)) void run_irq(Fn fn) {
    bench_irq_begin();
    fn();
    bench_region_end();
}

void measure(Fn fn, const char *label) {
    run_region(fn);
    say("R %s\n", label);
}

// The step timer's updates in chip time: the first now, each next one the period
// the last tick left later (period register + 1 ticks of the 8 MHz count clock).
// A tick that ends after the next update has passed makes the next one start at
// once, as the pending interrupt would.
struct StepTimeline {
    static constexpr uint32_t CYCLES_PER_COUNT = 72000000u / STEP_TIMER_HZ;
    uint32_t next_update = 0;
    void restart() { next_update = board_bench_clock; }
    void tick() {
        bench_timeline = next_update == 0 ? 1 : next_update;
        run_irq(TIM8_UP_IRQHandler);
        next_update += (uint32_t{timer_period(Timer::TIM8)} + 1) * CYCLES_PER_COUNT;
    }
};
StepTimeline step_timeline;

// ---------------------------------------------------------------- machine state
uint8_t queued() {
    return static_cast<uint8_t>((block_buffer_head - block_buffer_tail) & (BLOCK_BUFFER_SIZE - 1));
}

void machine_power_up(float z) {
    Get_Printer_Base_Setting();
    Delta_Init();
    Mixer_Init();
    Block_clean();
    Current_Block_Clean();
    const float start[4] = {0.0f, 0.0f, z, 0.0f};
    for (unsigned i = 0; i < NUM_AXIS; i++) Current_Position[i] = Destination[i] = start[i];
    if (!calculate_delta(Current_Position)) fail("start position out of reach");
    plan_init();
    Position_known_set(true);  // as after homing: moves of X, Y and Z are taken
    percentage = 100;
    Previous_Feedrate = Current_Feedrate = 50.0f;
    serial_axis_move_cmd = 0;
    color_change_flag = 0;
}

// Executes one G-code line as the main loop does (unmeasured).
void command(const char *line) {
    memset(Command_Buffer, 0, sizeof Command_Buffer);
    strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
    Processing_command();
}

// A print path: perimeters and infill of a 30 mm square at 0.3 mm layers with a
// travel at the highest feed rate between them, the filament retracted before the
// long travels and primed after them. Feed rates in mm/min as a slicer writes
// them; extruding moves feed 0.033 mm of filament per mm of path.
struct Move {
    float x, y;
    float feed_mm_min;
    bool extrude;
    float filament_only = 0;  // a retraction (< 0) or prime (> 0) in place, mm
};
constexpr Move PATH[] = {
    {-15, -15, 24000, false},  // travel at max_feedrate (400 mm/s)
    {15, -15, 3000, true},    {15, 15, 3000, true},       {-15, 15, 3000, true},
    {-15, -15, 3000, true},   {-14, -14, 3000, false},    {14, -14, 2400, true},
    {14, 14, 2400, true},     {-14, 14, 2400, true},      {-14, -14, 2400, true},
    {-10, -13, 1800, true},   {-13, -10, 1800, true},     {-13, -6, 1800, true},
    {-6, -13, 1800, true},    {0, 0, 2400, false, -1.0f},  // retraction at 40 mm/s
    {10, 10, 9000, false},    {14, 14, 24000, false},     {-14, -14, 24000, false},
    {0, 0, 12000, false},     {0, 0, 2400, false, 1.0f},  // prime
};
constexpr unsigned PATH_MOVES = sizeof PATH / sizeof PATH[0];
constexpr float FILAMENT_PER_MM = 0.033f;
constexpr float LAYER_MM = 0.3f;

// ---------------------------------------------------------------- segmenter
// One delta segment as the segmenter's loop makes it (Command_delta.cpp,
// prepare_move_delta): the segment end, its carriage heights, the planner append
// with its look-ahead. The loop's state lives in these globals.
int32_t seg_s, seg_steps;
float seg_difference[NUM_AXIS];
float seg_feed_rate, seg_mm;
float seg_from[NUM_TOWERS];  // carriage heights of the last segment end

__attribute__((noinline)) void delta_segment() {
    const float fraction = static_cast<float>(seg_s) / static_cast<float>(seg_steps);
    for (unsigned i = 0; i < NUM_AXIS; i++)
        Destination[i] = seg_difference[i] * fraction + Current_Position[i];
    calculate_delta(Destination);
    const float feed = segment_feed(seg_feed_rate, seg_from, delta, seg_mm);
    Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], Destination[E_AXIS], feed,
                     Current_Active_Extruder, seg_s < seg_steps);
    for (unsigned i = 0; i < NUM_TOWERS; i++) seg_from[i] = delta[i];
}

// Walks the path move by move and segment by segment, as G1 lines of it would be
// cut (segment count from the move time at delta_segments_per_sec, at least one).
// prepare() sets up the next segment and returns false at the end of the path;
// the caller then runs delta_segment (measured or not) and done() completes it.
struct SegmentFeed {
    unsigned move = 0, moves = 0;
    unsigned layer_moves = 0;  // a layer change (LAYER_MM up) every this many moves; 0: none
    float target[NUM_AXIS];

    void start(unsigned n_moves, unsigned moves_per_layer = 0) {
        move = 0;
        moves = n_moves;
        layer_moves = moves_per_layer;
        seg_s = seg_steps = 0;
    }
    bool prepare() {
        if (seg_s >= seg_steps) {
            if (move >= moves) return false;
            const Move &m = PATH[move++ % PATH_MOVES];
            const bool in_place = m.filament_only != 0;
            target[X_AXIS] = in_place ? Current_Position[X_AXIS] : m.x;
            target[Y_AXIS] = in_place ? Current_Position[Y_AXIS] : m.y;
            const float dx = target[X_AXIS] - Current_Position[X_AXIS],
                        dy = target[Y_AXIS] - Current_Position[Y_AXIS];
            const float mm = sqrtf(dx * dx + dy * dy);
            const bool new_layer = layer_moves != 0 && move % layer_moves == 0;
            target[Z_AXIS] = Current_Position[Z_AXIS] + (new_layer ? LAYER_MM : 0.0f);
            target[E_AXIS] = Current_Position[E_AXIS] + (m.extrude ? mm * FILAMENT_PER_MM : 0.0f) +
                             m.filament_only;
            for (unsigned i = 0; i < NUM_AXIS; i++)
                seg_difference[i] = target[i] - Current_Position[i];
            seg_feed_rate = m.feed_mm_min / 60.0f;
            seg_steps = static_cast<int32_t>(Setting.delta_segments_per_sec * (mm / seg_feed_rate));
            if (seg_steps < 1) seg_steps = 1;
            seg_mm = mm / static_cast<float>(seg_steps);
            calculate_delta(Current_Position);
            for (unsigned i = 0; i < NUM_TOWERS; i++) seg_from[i] = delta[i];
            seg_s = 0;
        }
        seg_s++;
        return true;
    }
    // The end of a move is published as Prepare_linear_move publishes it, the
    // height with the gradient step it gives.
    void done() {
        if (seg_s != seg_steps) return;
        for (unsigned i = 0; i < NUM_AXIS; i++)
            if (i != Z_AXIS) Current_Position[i] = target[i];
        Gradient_publish_height(target[Z_AXIS]);
    }
};

// ---------------------------------------------------------------- step tick
enum class MixMode { SINGLE, MIX, GRADIENT };
const char *const MIX_MODE_NAME[] = {"single", "mix", "gradient"};

void set_mix_mode(MixMode mode) {
    color_change_flag = 0;
    const uint8_t single[3] = {100, 0, 0}, mix[3] = {50, 30, 20};
    Apply_mix_rate(mode == MixMode::MIX ? mix : single);
    if (mode == MixMode::GRADIENT) {
        // Template 1: filament 0 from 100 % down to 0 % over 2 mm above the
        // reference height; the print runs 0.5 mm into it, at a 75/25 mix.
        // Selected as the menu's gradient pages do, then the reference moved down.
        Gradient_select(1);
        basic_axis_position[Z_AXIS] = Current_Position[Z_AXIS] - 0.5f;
        Gradient_publish_height(Current_Position[Z_AXIS]);
    }
}

// One step tick through the interrupt handler, labelled by the branch it took.
void step_tick(MixMode mode) {
    block_t *const before = Current_Block;
    const bool ring_empty = !Blocks_queued_status();
    const bool mixing_change = !ring_empty && block_buffer[block_buffer_tail].tools_chang_flag;
    const int32_t e_before = E_Error_Coefficient;
    const bool gradient = color_change_flag != 0;

    step_timeline.tick();

    const char *branch;
    block_t *block = before;
    if (before == nullptr) {
        if (ring_empty) {
            say("R step:idle:-:%s\n", MIX_MODE_NAME[static_cast<int>(mode)]);
            return;
        }
        if (mixing_change) {
            say("R step:mixchange:-:%s\n", MIX_MODE_NAME[static_cast<int>(mode)]);
            return;
        }
        branch = "fetch";
        block = Current_Block;
    } else if (Current_Block == nullptr) {
        branch = "release";
    } else if (Step_Event_Count_Completed <= before->accelerate_until) {
        branch = "accelerate";
    } else if (Step_Event_Count_Completed <= before->decelerate_after) {
        branch = "cruise";
    } else {
        branch = "decelerate";
    }
    bool e_step = false;
    if (block != nullptr) {
        const int32_t start =
            before == nullptr ? step_error_start(block->step_event_count) : e_before;
        e_step = E_Error_Coefficient != start + static_cast<int32_t>(block->steps_e);
    }
    say("R step:%s:%s:%s\n", branch, e_step ? "E" : "noE",
        gradient ? "gradient" : MIX_MODE_NAME[static_cast<int>(mode)]);
}

// Prints `moves` moves of the path with the given mix: the segmenter keeps the
// ring full (unmeasured) while the step tick runs, until the ring has drained. A
// mixing-change block opens the run with a mix.
void print_path(MixMode mode, unsigned moves, unsigned moves_per_layer = 0) {
    const uint8_t mix[3] = {50, 30, 20};
    if (mode == MixMode::MIX) Plan_buffer_mix(mix);
    SegmentFeed feed;
    feed.start(moves, moves_per_layer);
    bool more = true;
    unsigned guard = 0;
    while (more || Blocks_queued_status() || Current_Block != nullptr) {
        // Room for two: a segment may queue a carried piece before itself.
        while (more && queued() < BLOCK_BUFFER_SIZE - 2) {
            more = feed.prepare();
            if (more) {
                delta_segment();
                feed.done();
            }
        }
        step_tick(mode);
        if (++guard > 1000000) {
            fail("step tick never drained the ring");
            return;
        }
    }
    for (int i = 0; i < 3; i++) step_tick(mode);  // idle ticks
}

// Extruder steps whose gradient step the tick works out itself: before each tick
// the commanded height moves without being published with its step (as a direct
// store of the height would; the firmware's own writers publish it). A prime in
// place steps the extruder at every tick.
void bench_gradient_worked_out() {
    set_mix_mode(MixMode::GRADIENT);
    calculate_delta(Current_Position);
    Plan_buffer_line(delta[X_AXIS], delta[Y_AXIS], delta[Z_AXIS], Current_Position[E_AXIS] + 0.2f,
                     40, Current_Active_Extruder);
    plan_flush_carried();
    for (unsigned guard = 0; Blocks_queued_status() || Current_Block != nullptr; guard++) {
        Current_Position[Z_AXIS] += 0.001f;
        const int32_t e_before = E_Error_Coefficient;
        const bool fetch = Current_Block == nullptr;
        step_timeline.tick();
        const bool e_step =
            !fetch && Current_Block != nullptr &&
            E_Error_Coefficient != e_before + static_cast<int32_t>(Current_Block->steps_e);
        say("R gradient-worked-out:%s\n", e_step ? "E" : "other");
        if (guard > 100000) {
            fail("step tick never drained the ring");
            return;
        }
    }
    for (int i = 0; i < 3; i++) step_tick(MixMode::GRADIENT);  // idle ticks: the last pulses end
}

void bench_step_tick() {
    machine_power_up(0.3f);
    // The step generator as start-up leaves it after the settings load: the pins, TIM8
    // and its compares (the plugin runs its counter and the falls' DMA stores from
    // these registers), the direction flips for the settings.
    Step_Motor_Init();
    Step_Motor_Timer_Enable();
    Enable_all_Axis();
    step_timeline.restart();
    set_mix_mode(MixMode::SINGLE);
    // The first tick after the timer starts is the boot's, on an empty ring: it takes
    // the slow start that turns the falls on.
    step_tick(MixMode::SINGLE);
    print_path(MixMode::SINGLE, PATH_MOVES);
    set_mix_mode(MixMode::MIX);
    print_path(MixMode::MIX, PATH_MOVES);
    // Four layer changes inside the gradient's 2 mm (from 0.5 mm to 1.7 mm into it).
    set_mix_mode(MixMode::GRADIENT);
    print_path(MixMode::GRADIENT, PATH_MOVES, 5);
    bench_gradient_worked_out();
}

// ---------------------------------------------------------------- homing tick
// Each tower's switch closes after a given number of fast-approach steps, opens
// during the back-off and closes again after some slow steps.
void bench_homing_tick() {
    machine_power_up(100.0f);
    for (unsigned i = 0; i < NUM_TOWERS; i++) {
        normal_end_signal[i] = 0;
        touch_end_signal[i] = 1;
        endstop_status[i] = 0;
    }
    measure(Autohome_start, "setup:autohome_start");  // timed: it ends pulses still high
    step_timeline.restart();
    const int32_t fast_steps[3] = {300, 340, 380};
    const int32_t slow_steps[3] = {20, 25, 30};
    int32_t steps_in_state[3] = {0, 0, 0};
    int32_t state[3] = {HOME_START, HOME_START, HOME_START};
    unsigned ticks = 0;
    while (Autohome_busy()) {
        int towers = 0;
        bool acts[3];
        for (unsigned i = 0; i < NUM_TOWERS; i++) {
            const int32_t p = Autohome.period[i];
            acts[i] = Autohome.flag[i] && (p <= 1 || (Autohome.count + 1) % p == 0);
            towers += acts[i];
        }
        step_timeline.tick();
        say("R home:%d\n", towers);
        for (unsigned i = 0; i < NUM_TOWERS; i++) {
            if (Autohome.step[i] != state[i]) {
                state[i] = Autohome.step[i];
                steps_in_state[i] = 0;
            }
            if (acts[i]) steps_in_state[i]++;
            if (state[i] == HOME_FAST && steps_in_state[i] >= fast_steps[i]) endstop_status[i] = 1;
            if (state[i] == HOME_BACK_OFF && steps_in_state[i] >= 10) endstop_status[i] = 0;
            if (state[i] == HOME_SLOW && steps_in_state[i] >= slow_steps[i]) endstop_status[i] = 1;
        }
        if (++ticks > 200000) {
            fail("homing never ended");
            return;
        }
    }
    if (Homing_fault.fault != HomingFault::NONE) fail("homing reported a fault");
}

// ---------------------------------------------------------------- segmenter
// full: before each segment the oldest blocks are released (the step tick's
// part) so that the append finds 61 blocks queued, the tail one busy as the step
// tick would have it, and room for two (a segment may queue a carried piece
// before itself; the step tick would make room while it waits, this loop does
// not run one); otherwise each block is released right after.
void segment_path(bool full, unsigned moves) {
    SegmentFeed feed;
    feed.start(moves);
    while (feed.prepare()) {
        if (full) {
            if (queued() >= BLOCK_BUFFER_SIZE - 2) {
                while (queued() >= BLOCK_BUFFER_SIZE - 2) Discard_current_block();
                block_buffer[block_buffer_tail].busy = true;
            }
            if (queued() < BLOCK_BUFFER_SIZE - 3)
                delta_segment();  // filling: not measured
            else
                measure(delta_segment, "segment:full");
        } else {
            measure(delta_segment, "segment:empty");
            while (Blocks_queued_status()) Discard_current_block();
        }
        feed.done();
    }
}

void bench_segmenter() {
    machine_power_up(0.3f);
    segment_path(false, PATH_MOVES);
    machine_power_up(0.3f);
    segment_path(true, 2 * PATH_MOVES);
}

// ---------------------------------------------------------------- G1 line
// Printing lines as a slicer writes them (absolute E, feed rate set once): 2..12 mm
// at 40 mm/s, each cut into 10..60 segments, so one line fits the empty ring.
constexpr float G1_POINTS[][2] = {{5.2f, 3.1f},    {12.4f, 3.1f},   {12.4f, 9.85f},  {3.65f, 9.85f},
                                  {3.65f, 1.2f},   {-6.3f, 1.2f},   {-6.3f, -4.75f}, {2.1f, -9.9f},
                                  {10.05f, -9.9f}, {10.05f, -2.0f}, {5.2f, 3.1f},    {4.9f, 3.4f}};
constexpr float G1_FEED = 2400;  // mm/min

void process_command() { Processing_command(); }

void bench_g1_line() {
    machine_power_up(0.3f);
    command("G1 X5.2 Y3.1 F2400");
    float e = 0;
    for (unsigned lap = 0; lap < 2; lap++) {
        for (const auto &p : G1_POINTS) {
            while (Blocks_queued_status()) Discard_current_block();
            const float dx = p[0] - Current_Position[X_AXIS], dy = p[1] - Current_Position[Y_AXIS];
            e += sqrtf(dx * dx + dy * dy) * FILAMENT_PER_MM;
            memset(Command_Buffer, 0, sizeof Command_Buffer);
            snprintf(Command_Buffer, sizeof Command_Buffer, "G1 X%.3f Y%.3f E%.5f", (double)p[0],
                     (double)p[1], (double)e);
            if (lap == 0 && &p == &G1_POINTS[0])
                snprintf(Command_Buffer, sizeof Command_Buffer, "G1 X%.3f Y%.3f E%.5f F%d",
                         (double)p[0], (double)p[1], (double)e, (int)G1_FEED);
            const uint8_t head = block_buffer_head;
            run_region(process_command);
            say("R g1 %d\n", (block_buffer_head - head) & (BLOCK_BUFFER_SIZE - 1));
        }
    }
}

// ---------------------------------------------------------------- temperature
uint32_t noise_state = 12345;
int32_t noise(int32_t amplitude) {  // deterministic, -amplitude..amplitude
    noise_state = noise_state * 1103515245u + 12345u;
    return static_cast<int32_t>((noise_state >> 16) % (2 * amplitude + 1)) - amplitude;
}

void new_samples() {
    // Nozzle at 200 C, bed at 60 C, both regulating; the mirrored nozzles read the
    // same thermistor value.
    const int32_t nozzle = Temperature_Table_B3950[200], bed = Temperature_Table_B3950[60];
    for (unsigned h = 0; h < 3; h++) Current_ADC_Raw[h] = static_cast<uint16_t>(nozzle + noise(3));
    Current_ADC_Raw[BED] = static_cast<uint16_t>(bed + noise(3));
    Current_ADC_Raw[ADC_SUPPLY_INPUT] = 2900;
}

void control_pass() { Gloabl_temperature_control(); }

void bench_temperature() {
    machine_power_up(0.3f);
    Setting.targe_temperature[NOZZLE0] = 200;
    Setting.targe_temperature[BED] = 60;
    for (unsigned h = 0; h < HEATER_SLOTS; h++) Current_Temperature[h] = h == BED ? 60 : 200;
    const unsigned period_ticks =
        Setting.temperature_sampling_period * TEMPERATURE_TICKS_PER_PERIOD + 1;
    for (unsigned t = 0; t < 3 * period_ticks; t++) {
        new_samples();
        const bool sampling = temperature_count < TEMPERATURE_SAMPLES;
        const uint16_t before = time_count;
        run_irq(TIM6_IRQHandler);
        const bool control = time_count == 0 && before != 0;
        say("R temp:%s\n", control ? "control" : sampling ? "sample" : "idle");
    }
    // The control pass on its own, each time over a fresh set of 32 samples.
    for (unsigned pass = 0; pass < 20; pass++) {
        for (unsigned s = 0; s < TEMPERATURE_SAMPLES; s++) {
            new_samples();
            for (unsigned h = 0; h < ADC_THERMISTORS; h++)
                temperature_buffer[h][s] = static_cast<float>(Current_ADC_Raw[h]);
        }
        measure(control_pass, "control");
    }
    if (Thermal_runaway_heater != NO_RUNAWAY) fail("the control pass tripped the runaway watch");
}

// ---------------------------------------------------------------- system tick
// A session at the panel, one system tick per region: the status screen redrawn
// every 0.5 s, then a press into "Main", detents and presses down to the 25
// entries of "Motion" and along them, back, and the 10 s return. Detents and
// presses are put into the record as the encoder's confirmation does at the start
// of a tick; every tick after a redraw in which the writer still has cells to send
// counts as a writer tick.
// Between the operator's actions, a redraw the menu asked for itself (the Mixer
// list and a jog page every 0.1 s), the check that asked for it, and the list rows'
// values drawn in the ticks after a redraw have rows of their own.
void systick(const char *plain_kind) {
    const bool status_redraw = page_refresh_count + 1 >= 5000 && Page_refresh_flag == 0;
    const bool between = strcmp(plain_kind, "plain") == 0 || strcmp(plain_kind, "writer") == 0;
    const bool own_redraw = between && Page_refresh_flag == 1;
    const bool row_value = between && value_rows_pending != 0;
    const bool writing = between && !LCD_Writer_idle();
    run_irq(TIM5_IRQHandler);
    const bool asked_redraw = between && !own_redraw && Page_refresh_flag == 1;  // the 0.1 s check
    say("R systick:%s\n", status_redraw  ? "redraw"
                          : own_redraw   ? "mixer"
                          : row_value    ? "rowvalue"
                          : asked_redraw ? "redrawcheck"
                          : writing      ? "writer"
                                         : plain_kind);
}

void systick_until_written() {
    while (!LCD_Writer_idle()) systick("writer");
}

void systick_detents(int n, const char *kind = "detent") {
    for (; n != 0; n += n > 0 ? -1 : 1) {
        if (n > 0)
            decoder_inc();
        else
            decoder_dec();
        systick(kind);
        systick_until_written();
    }
}

// Detents on a value page, up and back: the value stepped, stored and drawn.
void systick_value(int n) {
    systick_detents(n, "value");
    systick_detents(-n, "value");
}

// The tick that takes the press, then the one that draws the page it leaves.
void systick_press() {
    decoder_press();
    systick("press");
    systick("pressdraw");
    systick_until_written();
}

// Turns to the item of the shown list and presses it; the bench fails without it.
void systick_choose(const char *label) {
    int row = 0;
    while (row < PAGE_BUF_ROWS && page_buf[row] && page_buf[row][0] &&
           !menu_text_is(page_buf[row], label))
        row++;
    if (row == PAGE_BUF_ROWS || !page_buf[row] || !page_buf[row][0]) fail(label);
    systick_detents(row - int(decoder.pointer_index));
    systick_press();
}

// From "Main": a jog page with its detents and its own redraws, the actions that act
// in the tick (a template on and off, an endstop toggle, Disable Steppers queued,
// Cooldown), back to "Main" with its first row selected.
void systick_actions_and_jogs() {
    systick_choose("Prepare");
    systick_choose("Move Axis");
    systick_choose("Move 10mm");
    systick_choose("Move X");
    systick_detents(3, "jog");  // each a group for the main loop, queued in the tick
    systick_detents(-3, "jog");
    for (unsigned t = 0; t < 2100; t++) systick("plain");  // the page drawn again every 0.1 s
    systick_press();                                       // back to Move 10mm
    systick_choose("Move Axis");                           // the back entries
    systick_choose("Prepare");
    systick_choose("Disable Steppers");
    systick_choose("Cooldown");  // to the status screen
    systick_press();             // Main
    systick_choose("Mixer");
    systick_choose("Templates");
    systick_choose("Template 3");
    systick_choose("Template 3");
    systick_choose("Mixer");
    systick_choose("Prepare");  // Mixer's back entry: to Main
    systick_choose("Control");
    systick_choose("Printer Settings");
    systick_choose("ZminEndstop");
    systick_choose("Status:");
    systick_choose("Status:");
    systick_choose("Printer settings");
    systick_choose("Control");
    systick_choose("Main");
    if (!menu_text_is(page_title(), "Main")) fail("the actions did not end on Main");
    systick_detents(-int(decoder.pointer_index));
}

void bench_system_tick() {
    machine_power_up(0.3f);
    // The knob at rest: both channels and the switch open, read high (the port's
    // input register is in RAM here).
    stm32::GPIO(pin_port(ENCODER_A)).IDR = (1u << pin_number(ENCODER_A)) |
                                           (1u << pin_number(ENCODER_B)) |
                                           (1u << pin_number(ENCODER_SWITCH));
    LCD_2004_Init();  // unmeasured: the controller set up, so the writer runs
    page_init();
    Current_Temperature[NOZZLE0] = 200.4f;
    Current_Temperature[BED] = 59.8f;
    Setting.targe_temperature[NOZZLE0] = 200;
    Setting.targe_temperature[BED] = 60;
    for (unsigned t = 0; t < 12000; t++) systick("plain");
    systick_press();  // Main
    systick_detents(2);
    systick_press();  // Control
    systick_detents(4);
    systick_press();      // Motion
    systick_detents(30);  // to its end and beyond
    systick_detents(-30);
    systick_press();  // back to Control
    // The value pages with the most to draw: a gain (a float text of seven places),
    // the Z offset over the 25 entries of Motion, the delta radius made from four
    // settings, the mixing shares coupled and drawn, and the lists that draw them.
    systick_detents(1);
    systick_press();  // Temperature
    systick_detents(8);
    systick_press();  // N-PID
    systick_detents(1);
    systick_press();  // N-PID-P:
    systick_value(5);
    systick_press();  // back to N-PID
    systick_press();  // back to Temperature
    systick_press();  // back to Control
    systick_detents(4);
    systick_press();  // Motion
    systick_detents(1);
    systick_press();  // Z offset:
    systick_value(3);
    systick_press();  // back to Motion
    systick_detents(21);
    systick_press();  // Esteps/mm:
    systick_value(3);
    systick_press();  // back to Motion
    systick_press();  // back to Control
    systick_detents(3);
    systick_press();  // Delta
    systick_detents(6);
    systick_press();  // Delta Radius:
    systick_value(3);
    systick_press();  // back to Delta
    systick_press();  // back to Control
    systick_press();  // back to Main
    systick_detents(3);
    systick_press();  // Mixer: the shares brought into the limits
    systick_detents(1);
    systick_press();  // Filament 0:
    systick_value(5);
    systick_press();  // back to Mixer
    systick_detents(4);
    systick_press();  // OFP: the mix made again from the limits
    systick_detents(1);
    systick_press();  // OFP Max:
    systick_value(5);
    systick_press();  // back to OFP
    systick_press();  // back to Mixer
    systick_press();  // back to Main
    systick_actions_and_jogs();
    systick_detents(2);
    systick_press();  // Control
    turn_back_count = 100000 - 1;
    systick("return");  // 10 s without a detent
    systick_until_written();
    for (unsigned t = 0; t < 6000; t++) systick("plain");
    if (page_stack_index != 0) fail("the menu did not return to the status screen");
    // The encoder's pin-change interrupt: an edge of channel A time-stamped.
    for (unsigned t = 0; t < 20; t++) {
        stm32::EXTI().PR = 1u << pin_number(ENCODER_A);
        run_irq(EXTI9_5_IRQHandler);
        say("R exti:edge\n");
        systick("plain");  // the looks that follow
    }
}

// ---------------------------------------------------------------- serial intake
void intake_byte() { get_serial_command(); }

void feed(char c) {
    stm32::USART1().DR = static_cast<uint8_t>(c);
    stm32::USART1().SR = stm32::usart::SR_RXNE;  // byte waiting; transmitter busy
}

uint8_t checksum(const char *s) {
    uint8_t c = 0;
    while (*s) c ^= static_cast<uint8_t>(*s++);
    return c;
}

// Streams slicer-like lines, numbered with checksums as hosts send them while
// printing, a few unnumbered ones and comments, through `fn` (the intake itself, or
// the whole receive interrupt) one byte per call.
void stream_lines(Fn fn, bool irq, const char *kind) {
    gcode_LastN = 0;
    bufindw = bufindr = bufwrite_count = bufread_count = serial_count = 0;
    comment_mode = false;
    int32_t number = 1;
    for (unsigned n = 0; n < 60; n++) {
        char body[96], line[112];
        const unsigned pick = n % 6;
        if (pick == 5) {
            snprintf(line, sizeof line, "; layer %u, perimeter\n", n);
        } else if (pick == 4) {
            snprintf(line, sizeof line, "G1 X%.3f Y%.3f\n", 10.0 + n, 20.0 - n * 0.5);
        } else {
            snprintf(body, sizeof body, "N%ld G1 X%.3f Y%.3f E%.5f", (long)number, 12.5 + n * 0.7,
                     -8.25 + n * 0.3, 0.0331 * n);
            snprintf(line, sizeof line, "%s*%u\n", body, checksum(body));
            number++;
        }
        const int32_t rows_before = bufwrite_count;
        for (const char *p = line; *p; p++) {
            feed(*p);
            if (irq)
                run_irq(fn);
            else
                run_region(fn);
            const bool end = *p == '\n';
            const char *what = end            ? (line[0] == 'N'   ? "end-numbered"
                                                 : line[0] == ';' ? "end-comment"
                                                                  : "end")
                               : comment_mode ? "comment"
                                              : "byte";
            say("R %s:%s\n", kind, what);
        }
        if (pick != 5 && bufwrite_count != rows_before + 1) fail("the intake did not queue a line");
        bufread_count = bufwrite_count;  // the main loop took it
        bufindr = bufindw;
    }
}

void bench_serial() {
    stream_lines(intake_byte, false, "serial");
    stream_lines(USART1_IRQHandler, true, "usart");
}

// ---------------------------------------------------------------- arithmetic
// What the library operations cost on this core without an FPU, over a few operand
// values each. Each figure includes loading the operands from and storing the
// result to volatile variables (4 to 6 instructions).
volatile float pf_a, pf_b, pf_r;
volatile double pd_a, pd_b, pd_r;
volatile int32_t pi_r;
volatile uint32_t pu_a, pu_b, pu_r;

void prim_fadd() { pf_r = pf_a + pf_b; }
void prim_fmul() { pf_r = pf_a * pf_b; }
void prim_fdiv() { pf_r = pf_a / pf_b; }
void prim_fcmp() { pi_r = pf_a < pf_b; }
void prim_sqrtf() { pf_r = sqrtf(pf_a); }
void prim_i2f() { pf_r = static_cast<float>(pu_a); }
void prim_f2i() { pu_r = static_cast<uint32_t>(pf_a); }
void prim_f2d() { pd_r = pf_a; }
void prim_d2f() { pf_r = static_cast<float>(pd_a); }
void prim_dadd() { pd_r = pd_a + pd_b; }
void prim_dmul() { pd_r = pd_a * pd_b; }
void prim_ddiv() { pd_r = pd_a / pd_b; }
void prim_sqrt() { pd_r = sqrt(pd_a); }
void prim_ceil() { pd_r = ceil(pd_a); }
void prim_lround() { pi_r = static_cast<int32_t>(lround(pd_a)); }
void prim_udiv() { pu_r = pu_a / pu_b; }

void bench_primitives() {
    const float values[][2] = {
        {123.456f, 7.891f}, {0.3f, 2500.0f}, {80.2649f, 0.25f}, {1.0e-3f, 3.0f}, {65535.0f, 17.0f}};
    struct Prim {
        Fn fn;
        const char *label;
    };
    const Prim prims[] = {
        {prim_fadd, "prim:float_add"},
        {prim_fmul, "prim:float_multiply"},
        {prim_fdiv, "prim:float_divide"},
        {prim_fcmp, "prim:float_compare"},
        {prim_sqrtf, "prim:sqrtf"},
        {prim_i2f, "prim:uint32_to_float"},
        {prim_f2i, "prim:float_to_uint32"},
        {prim_f2d, "prim:float_to_double"},
        {prim_d2f, "prim:double_to_float"},
        {prim_dadd, "prim:double_add"},
        {prim_dmul, "prim:double_multiply"},
        {prim_ddiv, "prim:double_divide"},
        {prim_sqrt, "prim:sqrt_(double)"},
        {prim_ceil, "prim:ceil_(double)"},
        {prim_lround, "prim:lround_(double)"},
        {prim_udiv, "prim:uint32_divide"},
    };
    for (const Prim &p : prims) {
        for (const auto &v : values) {
            pf_a = v[0];
            pf_b = v[1];
            pd_a = v[0] * 1.000000123;
            pd_b = v[1] * 0.999999877;
            pu_a = static_cast<uint32_t>(v[0] * 1000.0f);
            pu_b = static_cast<uint32_t>(v[1]) + 1;
            measure(p.fn, p.label);
        }
    }
}

// ---------------------------------------------------------------- cycle model
// The calibration sequences (bench_calib.cpp), from flash and from RAM.
void bench_calibration() {
    struct Cal {
        Fn flash, ram;
        const char *name;
    };
#define CAL_ROW(n) \
    { cal_##n##_flash, cal_##n##_ram, #n }
    const Cal cals[] = {CAL_ROW(base),        CAL_ROW(ldr_ldr),     CAL_ROW(ldr_str),
                        CAL_ROW(ldr3),        CAL_ROW(ldr_dep),     CAL_ROW(str_ldr),
                        CAL_ROW(str_str),     CAL_ROW(ldm4),        CAL_ROW(push_pop4),
                        CAL_ROW(branch),      CAL_ROW(udiv_small),  CAL_ROW(udiv_large),
                        CAL_ROW(umull_small), CAL_ROW(umull_large), CAL_ROW(alu4)};
#undef CAL_ROW
    for (const Cal &c : cals) {
        run_region(c.flash);
        say("R cal:%s:flash\n", c.name);
        run_region(c.ram);
        say("R cal:%s:ram\n", c.name);
    }
}

void print_wiring() {
    for (unsigned m = 0; m < NUM_MOTORS; m++) {
        const motor_pins_t &p = Motor_Pins[m];
        say("PIN %u %u %u %u %u\n", m, pin_port(p.step), pin_number(p.step), pin_port(p.dir),
            pin_number(p.dir));
    }
}

}  // namespace

void bench_sd_pieces();  // bench_fat.cpp
void bench_sd_job();     // bench_sd_print.cpp

int main() {
    run_region(nothing);
    say("R calibration\n");
    bench_calibration();
    print_wiring();

    machine_power_up(0.3f);
    say("RATE step_tick %.2f\n",
        (double)(Setting.max_feedrate[X_AXIS] * Setting.steps_per_mm[X_AXIS]));
    say("RATE segment %.2f\n", (double)Setting.delta_segments_per_sec);
    say("RATE homing_tick %.2f\n", (double)STEP_TIMER_HZ / (HOMING_TIMER + 1));
    say("RATE temperature_tick %.2f\n", 72e6 / 73000.0);
    say("RATE control_pass %.4f\n",
        72e6 / 73000.0 / (Setting.temperature_sampling_period * TEMPERATURE_TICKS_PER_PERIOD + 1));
    say("RATE system_tick %.2f\n", 72e6 / 7210.0);
    say("RATE menu_redraw %.2f\n", 20.0);                    // a turn at 60 rpm of a 20-detent knob
    say("RATE row_value %.2f\n", 20.0 * PAGE_DISPLAY_ROWS);  // the values of those redraws' rows
    // Every cell of each of those redraws, with a set-cursor command per row.
    say("RATE lcd_byte %.2f\n", 20.0 * (LCD_CELLS + LCD_ROWS));
    say("RATE serial_byte %.2f\n", 115200.0 / 10);

    bench_serial();
    bench_step_tick();
    bench_homing_tick();
    bench_segmenter();
    bench_g1_line();
    bench_temperature();
    bench_system_tick();
    bench_primitives();
    bench_sd_pieces();
    bench_sd_job();
    say("DONE %d\n", failures);
    return failures == 0 ? 0 : 2;
}
