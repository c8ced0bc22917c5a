// Temperature measurement: converter scan, the temperature tick, conversion of
// samples to degrees C, and the supply-voltage classification.
#include "adc.h"

#include "board.h"
#include "delay.h"
#include "irq_priority.h"
#include "setting.h"

volatile uint16_t Current_ADC_Raw[ADC_INPUTS];
float temperature_buffer[TEMPERATURE_ROWS][TEMPERATURE_SAMPLES];
uint16_t temperature_count;
uint16_t time_count;
uint8_t power_supply = 1;

constexpr uint16_t Temperature_Table_B3950[TEMPERATURE_TABLE_SIZE] = {
    4038, 4035, 4032, 4029, 4025, 4022, 4019, 4015, 4011, 4007,  // 0
    4003, 3998, 3993, 3989, 3984, 3979, 3973, 3968, 3962, 3956,  // 10
    3949, 3942, 3935, 3928, 3920, 3912, 3904, 3894, 3888, 3881,  // 20
    3874, 3865, 3856, 3847, 3836, 3826, 3814, 3803, 3790, 3777,  // 30
    3764, 3750, 3737, 3723, 3710, 3704, 3698, 3683, 3668, 3653,  // 40
    3637, 3622, 3606, 3589, 3573, 3555, 3538, 3520, 3501, 3481,  // 50
    3461, 3439, 3429, 3419, 3398, 3376, 3354, 3331, 3308, 3284,  // 60
    3260, 3236, 3211, 3187, 3161, 3136, 3123, 3111, 3086, 3061,  // 70
    3036, 3010, 2985, 2959, 2933, 2907, 2880, 2853, 2824, 2796,  // 80
    2766, 2751, 2736, 2704, 2672, 2641, 2611, 2581, 2551, 2522,  // 90
    2507, 2492, 2463, 2433, 2403, 2372, 2341, 2309, 2276, 2242,  // 100
    2208, 2194, 2180, 2165, 2150, 2120, 2090, 2058, 2042, 2027,  // 110
    1995, 1964, 1932, 1901, 1871, 1842, 1828, 1814, 1800, 1787,  // 120
    1761, 1731, 1702, 1674, 1647, 1621, 1596, 1571, 1547, 1523,  // 130
    1499, 1475, 1451, 1426, 1401, 1375, 1348, 1323, 1298, 1273,  // 140
    1250, 1227, 1205, 1184, 1164, 1144, 1125, 1107, 1090, 1073,  // 150
    1057, 1035, 1014, 994,  975,  957,  940,  924,  908,  892,   // 160
    876,  861,  829,  813,  797,  782,  768,  754,  740,  727,   // 170
    713,  701,  688,  676,  664,  652,  641,  629,  618,  607,   // 180
    594,  583,  572,  562,  552,  543,  535,  526,  518,  509,   // 190
    501,  493,  484,  475,  465,  458,  451,  444,  436,  428,   // 200
    420,  412,  404,  396,  389,  381,  374,  368,  361,  356,   // 210
    349,  343,  337,  332,  326,  320,  314,  309,  304,  298,   // 220
    293,  288,  283,  278,  273,  269,  265,  260,  256,  251,   // 230
    247,  243,  238,  234,  230,  226,  222,  219,  215,  212,   // 240
    208,  205,  202,  199,  196,  193,  190,  187,  184,  181,   // 250
    178,  174,  172,  170,  166,  164,  162,  159,  157,  154,   // 260
    152,  150,  147,  145,  142,  140,  137,  136,  134,  132,   // 270
    130,  128,  126,  123,  122,  120,  118,  116,  114,  113,   // 280
    111,  109,  108,  106,  105,  103,  101,  100,  98,   96,    // 290
    93,                                                          // 300
};

static constexpr bool table_strictly_decreasing() {
    for (uint16_t i = 1; i < TEMPERATURE_TABLE_SIZE; i++)
        if (Temperature_Table_B3950[i] >= Temperature_Table_B3950[i - 1]) return false;
    return true;
}
static_assert(table_strictly_decreasing(), "the interpolation needs a strictly decreasing table");

// ------------------------------------------------------------ converter

static void ADC_GPIO_Config() {
    static constexpr Pin ANALOG_PINS[ADC_INPUTS] = {PC2, PC1, PC0, PC3, PC5};  // scan order
    for (Pin p : ANALOG_PINS) pin_mode(p, PinMode::ANALOG);
}

// The converter needs its supply settled before calibration; the board operation
// calibrates and then scans the sequence for ever through circular DMA.
static void ADC_Mode_Config() {
    constexpr uint16_t ADC_SETTLE_MS = 50;
    delay_ms(ADC_SETTLE_MS);
    adc_scan_start(Current_ADC_Raw, ADC_CHANNELS, ADC_INPUTS);
}

void Temperature_Measure_Init() {
    ADC_GPIO_Config();
    ADC_Mode_Config();
}

// The scan has run continuously since Temperature_Measure_Init; a software start of
// a running continuous scan changes nothing, so what is left is clearing the results
// (the next scan, 140 us later, refills them, well before the next tick samples).
void Temperature_Measure_Enable() {
    for (uint8_t i = 0; i < ADC_INPUTS; i++) Current_ADC_Raw[i] = 0;
}

// ------------------------------------------------------------ temperature tick

constexpr uint16_t TICK_PRESCALER = 72;  // register value: 72 MHz / 73
constexpr uint16_t TICK_RELOAD = 999;    // 1000 counts: 73000/72 us per tick

// Stopping first makes the new time base restart the counter, as the chip's
// time-base initialisation does with its update generation.
void Temperature_Sampling_Timer_Config() {
    timer_stop(Timer::TIM6);
    timer_time_base(Timer::TIM6, TICK_PRESCALER, TICK_RELOAD);
    timer_clear_update(Timer::TIM6);
    timer_update_irq(Timer::TIM6, true);
    timer_start(Timer::TIM6);
}

void Temperature_Sampling_NVIC_Configuration() {
    nvic_set_priority(Irq::TIM6, IRQ_TEMPERATURE_TICK.preempt, IRQ_TEMPERATURE_TICK.sub);
    nvic_enable(Irq::TIM6);
}

void Temperature_Handler() {
    timer_clear_update(Timer::TIM6);
    Thermal_runaway_tick();
    if (temperature_count < TEMPERATURE_SAMPLES) {
        for (uint8_t h = 0; h < ADC_THERMISTORS; h++)
            temperature_buffer[h][temperature_count] = (float)Current_ADC_Raw[h];
        temperature_count = temperature_count + 1;
    }
    if (time_count < (uint32_t)Setting.temperature_sampling_period * TEMPERATURE_TICKS_PER_PERIOD) {
        time_count = time_count + 1;
        return;
    }
    time_count = 0;
    if (temperature_count == TEMPERATURE_SAMPLES) {
        Gloabl_temperature_control();
        temperature_count = 0;
    }
}

// ------------------------------------------------------------ conversion

static void sort_ascending(float *row, uint16_t n) {
    for (uint16_t i = 1; i < n; i++) {
        const float v = row[i];
        uint16_t j = i;
        for (; j > 0 && row[j - 1] > v; j--) row[j] = row[j - 1];
        row[j] = v;
    }
}

float Temperature_from_reading(int32_t a) {
    uint16_t i = 1;
    while (i <= TEMPERATURE_TABLE_MAX_C && a < Temperature_Table_B3950[i]) i++;
    // Hotter than the table (a below its last entry): no step encloses a, so the
    // last step's slope carries on, giving more than 300 degrees, above every
    // max_temperature, and the heater is switched off.
    if (i > TEMPERATURE_TABLE_MAX_C) i = TEMPERATURE_TABLE_MAX_C;
    const int32_t ei = Temperature_Table_B3950[i];
    const int32_t ep = Temperature_Table_B3950[i - 1];
    const float step = (float)(1.0 / (double)(ep - ei));
    return (float)i + (float)(ei - a) * step;
}

float Get_Temperature(uint8_t hot_heat_num) {
    constexpr uint16_t FIRST_AVERAGED = 10;  // positions 10..13 of the sorted row
    constexpr uint16_t AVERAGED = 4;
    float *row = temperature_buffer[hot_heat_num % TEMPERATURE_ROWS];
    sort_ascending(row, TEMPERATURE_SAMPLES);
    int32_t sum = 0;
    for (uint16_t k = FIRST_AVERAGED; k < FIRST_AVERAGED + AVERAGED; k++) sum += (int32_t)row[k];
    return Temperature_from_reading(sum / AVERAGED);
}

// ------------------------------------------------------------ supply voltage

int32_t Voltage_get() {
    constexpr double ADC_REF_MV = 3300.0;
    constexpr double ADC_FULL_SCALE = 4095.0;
    constexpr double DIVIDER_RATIO = 0.1163;  // pin voltage / supply voltage
    const int32_t pin_mv =
        (int32_t)(Current_ADC_Raw[ADC_SUPPLY_INPUT] * ADC_REF_MV / ADC_FULL_SCALE);
    return (int32_t)(pin_mv / DIVIDER_RATIO);
}

void Voltage_detect() {
    constexpr uint16_t SETTLE_MS = 10;
    constexpr int32_t SUPPLY_24V_FROM_MV = 20000;
    delay_ms(SETTLE_MS);
    power_supply = Voltage_get() >= SUPPLY_24V_FROM_MV ? 24 : 12;
}
