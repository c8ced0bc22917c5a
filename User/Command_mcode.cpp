// M commands. (Placeholder until the M commands land: every number is ignored.)
#include "Command_mcode.h"

#include "Command.h"
#include "delay.h"
#include "main.h"
#include "serial_print.h"
#include "setting.h"

void Send_machine_info() {
    // SN holds up to 16 characters without a guaranteed terminator.
    serial_printf("FIRMWARE_NAME:V1.0.02 PROTOCOL_VERSION:V1.0 MACHINE_TYPE:Quorvane90 "
                  "EXTRUDER_COUNT:3 UUID:%.16s\n ok\n",
                  Setting.SN);
}

void Send_temperature_report(uint32_t pause_us) {
    // The pauses come first so the line itself goes out whole.
    for (int i = 0; i < 4; i++) delay_us(pause_us);
    serial_printf("ok B:%.1f /%.1f T0:%.1f /%.1f T1:%.1f /%.1f T2:%.1f /%.1f @:0 B@:0\n",
                  Current_Temperature[BED], Setting.targe_temperature[BED],
                  Current_Temperature[NOZZLE0], Setting.targe_temperature[NOZZLE0],
                  Current_Temperature[NOZZLE1], Setting.targe_temperature[NOZZLE1],
                  Current_Temperature[NOZZLE2], Setting.targe_temperature[NOZZLE2]);
}

void Mcode_command(int32_t) {}
