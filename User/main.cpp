// Start-up and the main loop.
#include "main.h"

#include <string.h>

#include <atomic>

#include "Command.h"
#include "Command_delta.h"
#include "Command_mcode.h"
#include "LCD2004.h"
#include "MMC_SD.h"
#include "adc.h"
#include "board.h"
#include "endstop.h"
#include "menu.h"
#include "menu_action.h"
#include "menu_sd.h"
#include "rotary_encoder.h"
#include "sd_print.h"
#include "setting.h"
#include "step_motor.h"
#include "usart1.h"

uint8_t System_message;
volatile uint8_t serial_connect_flag;
volatile uint8_t sd_print_flag;
volatile uint8_t system_status;
volatile uint8_t stop_flag;
volatile uint8_t Page_refresh_flag;
char message[128];
float Current_Position[4];
float Destination[4];
float Current_Feedrate;
volatile int32_t percentage = 100;
volatile float Current_Temperature[5];

constexpr uint32_t IMAGE_BASE = FLASH_BASE_ADDR + 0x2000u;  // behind the 8 KB boot loader

// Menu commands are issued in the system tick but must not enter the dispatcher
// while the main loop is inside it (one line buffer, one parse pointer). The ring's
// head is written by the poster only, its tail by the main loop only; a line is
// copied in before the head that publishes it moves.
static char menu_lines[MENU_QUEUE_LINES][MENU_LINE_CHARS];
static void (*menu_jobs[MENU_QUEUE_LINES])();  // the slot's job, or null for its line
static volatile uint8_t menu_head, menu_tail;  // free-running; the slot is the count mod size
static_assert((MENU_QUEUE_LINES & (MENU_QUEUE_LINES - 1)) == 0, "counts wrap onto slots");

bool Command_queue_post(const char *const lines[], uint8_t count) {
    const uint8_t head = menu_head;
    if (count > MENU_QUEUE_LINES - uint8_t(head - menu_tail)) return false;
    for (uint8_t i = 0; i < count; i++)
        if (strnlen(lines[i], MENU_LINE_CHARS) >= MENU_LINE_CHARS) return false;
    for (uint8_t i = 0; i < count; i++) {
        const uint8_t slot = uint8_t(head + i) % MENU_QUEUE_LINES;
        strcpy(menu_lines[slot], lines[i]);
        menu_jobs[slot] = nullptr;
    }
    std::atomic_signal_fence(std::memory_order_release);  // the slots before the head
    menu_head = uint8_t(head + count);
    return true;
}

bool Command_queue_post(const char *line) { return Command_queue_post(&line, 1); }

bool Command_queue_post_job(void (*job)()) {
    const uint8_t head = menu_head;
    if (uint8_t(head - menu_tail) >= MENU_QUEUE_LINES) return false;
    menu_jobs[head % MENU_QUEUE_LINES] = job;
    std::atomic_signal_fence(std::memory_order_release);
    menu_head = uint8_t(head + 1);
    return true;
}

bool Command_queue_busy() { return menu_head != menu_tail; }

const char *Command_queue_line(uint8_t k) {
    if (k >= uint8_t(menu_head - menu_tail)) return nullptr;
    const uint8_t slot = uint8_t(menu_tail + k) % MENU_QUEUE_LINES;
    return menu_jobs[slot] ? "" : menu_lines[slot];
}

void Command_run_internal(const char *line) {
    size_t length = strnlen(line, sizeof Command_Buffer - 1);
    memcpy(Command_Buffer, line, length);
    memset(Command_Buffer + length, 0, sizeof Command_Buffer - length);
    Processing_command();  // internal lines get no "ok"
}

void main_startup() {
    vector_table_relocate(IMAGE_BASE);
    irq_global_enable();
    Get_Printer_Base_Setting();
    Step_Motor_Init();
    Port_to_PC_init();
    Endstop_Init();
    Temperature_Measure_Init();
    Temperature_Control_Init();
    Temperature_Sampling_Timer_Config();
    Temperature_Sampling_NVIC_Configuration();
    Temperature_Measure_Enable();
    Temperature_Control_Enable();
    Delta_Init();
    Mixer_Init();
    Encoder_GPIO_Config();
    Encoder_EXTI_Config();
    Enable_Encoder_EXTI();
    page_init();
    Fan_Control_Enable();
    for (float &axis : Current_Position) axis = 0;
    // The planner counts from the carriage heights of that point, so that a move
    // before the first homing (the extruder alone: others wait for it) does not
    // ask every tower for the whole height of the head above the bed.
    Plan_position_from_logical();
    Voltage_detect();
    Step_Motor_Timer_Enable();
    LCD_Init();
    SD_LowLevel_Init();
    nvic_enable(Irq::USART1);
    // Resets a firmware that stops running its loop; fed by every wait and pass.
    watchdog_start();
}

void main_loop_pass() {
    watchdog_feed();
    if (System_message == 1) {
        Command_run_internal("G28\r\n");
        System_message = 0;
    }
    // The tail moves once the line has run, so a group's room is freed only then.
    while (menu_tail != menu_head) {
        std::atomic_signal_fence(std::memory_order_acquire);  // the slot after the head
        const uint8_t slot = menu_tail % MENU_QUEUE_LINES;
        char *line = menu_lines[slot];
        if (menu_jobs[slot])
            menu_jobs[slot]();
        else if (Menu_line_guard(line))
            Command_run_internal(line);
        menu_tail = uint8_t(menu_tail + 1);
    }
    serial_intake_notices();
    if (serial_connect_flag == 1) fetch_next_command();
    Temperature_auto_report();  // between commands, never inside a reply
    SD_Card_service();
    Sd_browser_service();
    if (sd_print_flag == 1) Print_sd();  // one file line per pass
    board_wait();
}

#if defined(BOARD_STM32F103)
int main() {
    main_startup();
    for (;;) main_loop_pass();
}
#endif
