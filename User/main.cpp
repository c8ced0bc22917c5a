// Start-up and the main loop.
#include "main.h"

#include <string.h>

#include "Command.h"
#include "Command_delta.h"
#include "Command_mcode.h"
#include "LCD2004.h"
#include "MMC_SD.h"
#include "adc.h"
#include "board.h"
#include "endstop.h"
#include "sd_print.h"
#include "setting.h"
#include "step_motor.h"
#include "usart1.h"

uint8_t System_message;
uint8_t serial_connect_flag;
uint8_t sd_print_flag;
uint8_t system_status;
volatile uint8_t stop_flag;
volatile uint8_t Page_refresh_flag;
char message[128];
float Current_Position[4];
float Destination[4];
float Current_Feedrate;
int32_t percentage = 100;
float Current_Temperature[5];

constexpr uint32_t IMAGE_BASE = FLASH_BASE_ADDR + 0x2000u;  // behind the 8 KB boot loader

// Menu commands are issued in the system tick but must not enter the dispatcher
// while the main loop is inside it (one line buffer, one parse pointer). The menu
// posts its line here; the main loop executes it between host lines. One line at
// a time: a post while one is waiting is refused and the caller may retry.
static char mailbox_line[sizeof Command_Buffer];
static volatile uint8_t mailbox_full;

bool Command_mailbox_post(const char *line) {
    if (mailbox_full) return false;
    size_t length = strnlen(line, sizeof mailbox_line - 1);
    memcpy(mailbox_line, line, length);
    mailbox_line[length] = 0;
    mailbox_full = 1;  // published last: the main loop sees a complete line
    return true;
}

bool Command_mailbox_busy() { return mailbox_full != 0; }

static void run_internal_line(const char *line) {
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
        run_internal_line("G28\r\n");
        System_message = 0;
    }
    if (mailbox_full) {
        run_internal_line(mailbox_line);
        mailbox_full = 0;
    }
    serial_intake_notices();
    if (serial_connect_flag == 1) fetch_next_command();
    Temperature_auto_report();  // between commands, never inside a reply
    SD_Card_service();
    // The SD print job joins here (one line per pass).
    board_wait();
}

#if defined(BOARD_STM32F103)
int main() {
    main_startup();
    for (;;) main_loop_pass();
}
#endif
