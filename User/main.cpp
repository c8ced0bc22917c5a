// Start-up and the main loop. (Skeleton; filled in with the spine.)
#include "main.h"

#include "board.h"

uint8_t System_message;
uint8_t serial_connect_flag;
uint8_t sd_print_flag;
uint8_t system_status;
volatile uint8_t pause_flag;
volatile uint8_t stop_flag;
volatile uint8_t Page_refresh_flag;
char message[128];
float Current_Position[4];
float Destination[4];
float Current_Feedrate;
int32_t percentage = 100;
float Current_Temperature[5];

void main_startup() {}
void main_loop_pass() { board_wait(); }

#if defined(BOARD_STM32F103)
int main() {
    main_startup();
    for (;;) main_loop_pass();
}
#endif
