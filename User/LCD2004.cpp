// The LCD's pins, its start-up, the shadow of its display memory and the writer
// that keeps the controller equal to the shadow (part of the LCD module).
#include "LCD2004.h"

#include <string.h>

#include <array>
#include <initializer_list>

#include "MMC_SD.h"
#include "delay.h"
#include "irq_priority.h"

const uint8_t LCD_UI_Table[LCD_GLYPHS * LCD_GLYPH_ROWS] = {
    0x04, 0x0A, 0x0A, 0x0A, 0x0A, 0x11, 0x11, 0x0E,  // 0 thermometer
    0x00, 0x1F, 0x15, 0x11, 0x15, 0x1F, 0x00, 0x00,  // 1 bed plate
    0x1C, 0x10, 0x18, 0x17, 0x05, 0x06, 0x05, 0x00,  // 2 letters "FR"
    0x00, 0x0E, 0x13, 0x15, 0x11, 0x0E, 0x00, 0x00,  // 3 clock
    0x0C, 0x12, 0x12, 0x0C, 0x00, 0x00, 0x00, 0x00,  // 4 degree sign
    0x04, 0x0E, 0x1F, 0x04, 0x1C, 0x00, 0x00, 0x00,  // 5 return arrow
    0x00, 0x04, 0x02, 0x1F, 0x02, 0x04, 0x00, 0x00,  // 6 right arrow
    0x00, 0x1C, 0x1F, 0x11, 0x11, 0x1F, 0x00, 0x00,  // 7 folder
};

constexpr uint16_t SYSTEM_TICK_PRESCALER = 720;  // 72 MHz / 721
constexpr uint16_t SYSTEM_TICK_RELOAD = 9;       // 10 counts: 100.14 us

// ------------------------------------------------------------ timing
// Enable pulses on the pulse clock (72 per microsecond): RS and data set 0.5 us
// before E rises (address set-up 60 ns), E high 1 us (at least 450 ns, data set-up
// to its fall 195 ns), data held 0.11 us after E falls (10 ns); so E rises at most
// every 1.6 us (cycle time 1 us).
constexpr uint32_t SETUP_CYCLES = PULSE_CLOCK_PER_US / 2;
constexpr uint32_t E_HIGH_CYCLES = PULSE_CLOCK_PER_US;
constexpr uint32_t HOLD_CYCLES = 8;
// Execution times (the datasheet's 37 us and 1.52 ms at 270 kHz, with margin for
// slower controllers); the writer's 100 us tick covers the first by itself.
constexpr uint32_t EXECUTE_US = 50;
constexpr uint32_t CLEAR_US = 2000;
constexpr uint32_t SYSTEM_TICK_NS =
    1000000000ull * (SYSTEM_TICK_PRESCALER + 1) * (SYSTEM_TICK_RELOAD + 1) / 72000000u;  // 100139
static_assert(SYSTEM_TICK_NS > EXECUTE_US * 1000, "one byte per tick outlasts an instruction");
// Ticks the writer sends nothing after a clear; it writes again on the tick after.
constexpr uint8_t CLEAR_TICKS = CLEAR_US * 1000 / SYSTEM_TICK_NS;
static_assert((CLEAR_TICKS + 1u) * SYSTEM_TICK_NS >= CLEAR_US * 1000, "a clear is waited out");

// Start-up waits: the controller's own reset (40 ms from 2.7 V), the first 0x3
// nibble (4.1 ms), the others (100 us), and the pause after each set-up command.
constexpr uint16_t POWER_UP_MS = 40;
constexpr uint16_t FIRST_NIBBLE_MS = 5;
constexpr uint32_t NIBBLE_US = 200;
constexpr uint16_t SETUP_COMMAND_MS = 10;
constexpr uint8_t NIBBLE_8BIT_FUNCTION_SET = 0x3;
constexpr uint8_t NIBBLE_4BIT_FUNCTION_SET = 0x2;

// ------------------------------------------------------------ pins
// E is left low: high, its first fall would latch whatever the pins hold, with RS
// high, and a controller kept in 4-bit mode through a reset of the chip would take
// that as half a data byte joined to the first nibble of the reset.
void LCD_GPIO_Config() {
    for (Pin p : {LCD_RS, LCD_E, LCD_D7, LCD_D6, LCD_D5, LCD_D4})
        pin_mode(p, PinMode::OUT_PP_50MHZ);
    for (Pin p : {LCD_E, LCD_D4, LCD_D5, LCD_D6}) pin_reset(p);
    for (Pin p : {LCD_RS, LCD_D7}) pin_set(p);
}

void ValueOutput(uint8_t data) {
    pin_write(LCD_D7, data & 8);
    pin_write(LCD_D6, data & 4);
    pin_write(LCD_D5, data & 2);
    pin_write(LCD_D4, data & 1);
}

// One nibble latched: data on D7..D4, E high, E low. RS is already set and E low.
static void lcd_nibble(uint8_t nibble) {
    ValueOutput(nibble);
    uint32_t t = pulse_wait(pulse_clock(), SETUP_CYCLES);
    pin_set(LCD_E);
    t = pulse_wait(t, E_HIGH_CYCLES);
    pin_reset(LCD_E);
    pulse_wait(t, HOLD_CYCLES);
}

// One byte, high nibble first; PD8 (D4) is left high, which deselects the card.
static void lcd_byte(bool data, uint8_t byte) {
    pin_write(LCD_RS, data);
    lcd_nibble(byte >> 4);
    lcd_nibble(byte & 0x0F);
    pin_set(LCD_D4);
}

void WriteCommand(uint8_t command) {
    lcd_byte(false, command);
    delay_us(command == LCD_CMD_CLEAR ? CLEAR_US : EXECUTE_US);
}

void WriteData(uint8_t data) {
    lcd_byte(true, data);
    delay_us(EXECUTE_US);
}

// ------------------------------------------------------------ shadow
// Cells are kept in display-memory order: row 0, row 2 (addresses 0x00..0x27),
// row 1, row 3 (0x40..0x67), so the controller's address counter moves to the
// next index after each character, from 79 back to 0.
namespace {
constexpr uint8_t AC_UNKNOWN = 0xFF;
constexpr uint8_t HALF = 2 * LCD_COLUMNS;  // cells of one display-memory line
constexpr unsigned DIRTY_WORDS = (LCD_CELLS + 31) / 32;

using Cells = std::array<uint8_t, LCD_CELLS>;
constexpr Cells blank_cells() {
    Cells c{};
    for (uint8_t &cell : c) cell = ' ';
    return c;
}
Cells shadow = blank_cells();          // what the operations have drawn
Cells shown = blank_cells();           // what the controller holds (cleared at start-up)
uint32_t dirty[DIRTY_WORDS];           // bit i: shadow[i] != shown[i]
uint8_t cursor;                        // the operations' cursor
uint8_t address_counter = AC_UNKNOWN;  // the controller's, as far as the writer knows
uint8_t wait_ticks;                    // ticks left of a clear's execution
bool clear_asked;                      // LCD_Clear since the writer last looked
bool writer_on;                        // the controller is set up

uint8_t cell_of(uint8_t row, uint8_t column) {
    const uint8_t address = LCD_ROW_START[row % LCD_ROWS] + column % LCD_COLUMNS;
    return address < 0x40 ? address : uint8_t(address - 0x40 + HALF);
}
uint8_t address_of(uint8_t cell) { return cell < HALF ? cell : uint8_t(0x40 + cell - HALF); }

// The dirty bit of a cell after its shadow or its shown code changed. Kept exact
// here, when the cell is drawn, so the writer's tick never searches.
__attribute__((always_inline)) inline void mark(uint8_t cell) {
    const uint32_t bit = 1u << (cell & 31u);
    uint32_t &word = dirty[cell >> 5];
    word = shadow[cell] != shown[cell] ? word | bit : word & ~bit;
}

// Every cell of `cells` (the shadow or the shown codes) set to c; the dirty bits
// worked out again a word at a time.
void set_all(Cells &cells, uint8_t c) {
    cells.fill(c);
    for (unsigned w = 0; w < DIRTY_WORDS; w++) {
        uint32_t bits = 0;
        for (unsigned b = 0, i = w * 32; b < 32 && i < LCD_CELLS; b++, i++)
            bits |= uint32_t(shadow[i] != shown[i]) << b;
        dirty[w] = bits;
    }
}

bool any_dirty() {
    uint32_t any = 0;
    for (uint32_t w : dirty) any |= w;
    return any != 0;
}

unsigned dirty_count() {
    unsigned n = 0;
    for (uint32_t w : dirty) n += unsigned(__builtin_popcount(w));
    return n;
}

// The first cell from `start` on (wrapping) whose shadow differs, or -1.
int next_dirty(uint8_t start) {
    for (unsigned k = 0; k <= DIRTY_WORDS; k++) {
        const unsigned index = (start / 32 + k) % DIRTY_WORDS;
        uint32_t w = dirty[index];
        if (k == 0) w &= ~0u << (start % 32);
        if (k == DIRTY_WORDS) w &= (1u << (start % 32)) - 1u;
        if (w) return int(index * 32 + unsigned(__builtin_ctz(w)));
    }
    return -1;
}

// A clear command pays when its wait and the cells it leaves to draw cost fewer
// ticks than blanking the changed cells one by one.
bool clear_pays() {
    unsigned to_draw = 0;
    for (uint8_t c : shadow) to_draw += c != ' ';
    return CLEAR_TICKS + 1u + to_draw < dirty_count();
}
}  // namespace

void Set_XY(uint8_t x, uint8_t y) { cursor = cell_of(x, y); }

void LCD_Put(uint8_t data) { LCD_Put_run(&data, 1); }

void LCD_Put_run(const uint8_t *data, size_t n) {
    uint8_t cell = cursor;
    for (; n; n--) {
        shadow[cell] = *data++;
        mark(cell);
        cell = cell + 1 == LCD_CELLS ? 0 : uint8_t(cell + 1);
    }
    cursor = cell;
    LCD_maybe_work = true;
}

void Show_Char(uint8_t x, uint8_t y, uint8_t data) {
    Set_XY(x, y);
    LCD_Put(data);
}

void Show_UI(uint8_t x, uint8_t y, uint8_t ui_num) { Show_Char(x, y, ui_num); }

void LCD_Clear() {
    set_all(shadow, ' ');
    cursor = 0;
    clear_asked = true;
    LCD_maybe_work = true;
}

uint8_t LCD_shadow_at(uint8_t row, uint8_t column) { return shadow[cell_of(row, column)]; }

// ------------------------------------------------------------ writer
bool LCD_Writer_idle() { return !clear_asked && wait_ticks == 0 && !any_dirty(); }

// PD8 is the SPI-mode card's select while a card transaction runs: the writer
// waits for its end (a clear's wait still counts down meanwhile).
bool LCD_maybe_work;

void LCD_Writer_step() {
    if (!writer_on) return;
    if (LCD_Writer_idle()) {
        LCD_maybe_work = false;
        return;
    }
    if (wait_ticks) {
        wait_ticks--;
        return;
    }
    if (SD_SPI_Busy) return;
    if (clear_asked) {
        clear_asked = false;
        if (clear_pays()) {
            lcd_byte(false, LCD_CMD_CLEAR);
            set_all(shown, ' ');
            address_counter = 0;
            wait_ticks = CLEAR_TICKS;
            return;
        }
    }
    const int next = next_dirty(address_counter == AC_UNKNOWN ? 0 : address_counter);
    if (next < 0) return;
    const uint8_t cell = uint8_t(next);
    if (cell != address_counter) {
        lcd_byte(false, LCD_CMD_DDRAM_ADDRESS | address_of(cell));
        address_counter = cell;
        return;
    }
    lcd_byte(true, shadow[cell]);
    shown[cell] = shadow[cell];
    mark(cell);
    address_counter = uint8_t((cell + 1) % LCD_CELLS);
}

// ------------------------------------------------------------ start-up
void UI_Define() {
    WriteCommand(LCD_CMD_CGRAM_ADDRESS);
    for (uint8_t row : LCD_UI_Table) WriteData(row);
}

// A controller just powered on is in 8-bit mode; one restarted with the chip may be
// in 4-bit mode, even half-way through a byte. Three 0x3 nibbles are an 8-bit
// function set in every one of these states, so they bring it into step; 0x2 then
// selects the 4-bit interface, and from there on every byte goes as two nibbles.
static void initialise_by_instruction() {
    pin_reset(LCD_RS);
    lcd_nibble(NIBBLE_8BIT_FUNCTION_SET);
    delay_ms(FIRST_NIBBLE_MS);
    lcd_nibble(NIBBLE_8BIT_FUNCTION_SET);
    delay_us(NIBBLE_US);
    lcd_nibble(NIBBLE_8BIT_FUNCTION_SET);
    delay_us(NIBBLE_US);
    lcd_nibble(NIBBLE_4BIT_FUNCTION_SET);
    delay_us(NIBBLE_US);
}

void LCD_2004_Init() {
    LCD_GPIO_Config();
    delay_ms(POWER_UP_MS);
    initialise_by_instruction();
    for (uint8_t command :
         {LCD_CMD_FUNCTION_4BIT, LCD_CMD_ENTRY_INCREMENT, LCD_CMD_DISPLAY_ON, LCD_CMD_CLEAR}) {
        WriteCommand(command);
        delay_ms(SETUP_COMMAND_MS);
    }
    UI_Define();
    shadow = blank_cells();
    shown = blank_cells();
    memset(dirty, 0, sizeof dirty);
    cursor = 0;
    address_counter = AC_UNKNOWN;  // it points into character memory now
    wait_ticks = 0;
    clear_asked = false;
    writer_on = true;
}

void Display_Update_Timer_Config() {
    timer_stop(Timer::TIM5);
    timer_time_base(Timer::TIM5, SYSTEM_TICK_PRESCALER, SYSTEM_TICK_RELOAD);
    timer_clear_update(Timer::TIM5);
    timer_update_irq(Timer::TIM5, true);
    nvic_set_priority(Irq::TIM5, IRQ_SYSTEM_TICK.preempt, IRQ_SYSTEM_TICK.sub);
    nvic_enable(Irq::TIM5);
    timer_start(Timer::TIM5);
}

void LCD_Init() {
    LCD_2004_Init();
    Display_Update_Timer_Config();
}
