// The settings record: built-in values, the flash image and its load and store.
//
// Image in the last flash page (all multi-byte values little-endian):
//   page offset 0x000         marker half-word, 0xAA55 = valid
//   0x002 + 4k, k = 0..99     word k: a float, see image_words below
//   0x192                     SN, 16 bytes
//   0x1A2 .. 0x1FF            zero bytes
//   0x200                     not written by the store, ignored by the load
//   0x202 .. end of page      not used; kept by every write
// Words sit at odd half-word offsets and are read and written as two half-words.
// Integer fields pass through float: the store converts the unsigned value, the
// load truncates towards zero and narrows to the field's width.
#include "setting.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "board.h"
#include "stmflash.h"

setting_t Setting;

namespace {

constexpr uint32_t SETTING_PAGE_ADDR = 0x0807F800u;
constexpr uint16_t SETTING_MARKER = 0xAA55;
constexpr uint16_t ERASED_HALFWORD = 0xFFFF;
constexpr unsigned IMAGE_WORDS = 100;
constexpr unsigned SN_PAGE_OFFSET = 0x192;
constexpr unsigned STORED_HALFWORDS = 256;  // marker + page offsets 0x002..0x1FF
constexpr unsigned SN_HALFWORD = SN_PAGE_OFFSET / 2;
constexpr unsigned SN_HALFWORDS = sizeof(setting_t::SN) / 2;

static_assert(1 + 2 * IMAGE_WORDS == SN_HALFWORD, "serial number follows word 99");
static_assert(SN_HALFWORD + SN_HALFWORDS <= STORED_HALFWORDS, "serial number inside the image");
static_assert(SETTING_PAGE_ADDR == FLASH_BASE_ADDR + FLASH_SIZE_BYTES - FLASH_PAGE_BYTES,
              "settings live in the last page");

// ------------------------------------------------------------ damaged images
// The image carries no checksum: a valid marker over damaged words loads as it
// stands, except a field that would divide by zero, give NaN/inf or leave an
// integer range; it alone falls back to its built-in value. The rules and why:
// docs/settings.md, "Damaged images" (tests/settings).

enum class Kind : uint8_t { F32, U8, U16 };
enum class Rule : uint8_t {
    FINITE,    // floats: any finite value; integers: any value
    POSITIVE,  // floats: finite, above 0, inside floor..ceiling; integers: non-zero
};

struct ImageWord {
    uint16_t offset;  // of the field in setting_t
    Kind kind;
    Rule rule;
    float builtin;
    float floor;
    float ceiling;
};

constexpr float ACCELERATION_CEILING = 100000.0f;
constexpr float MIN_GRADIENT_MM = 0.01f;

constexpr ImageWord f32(size_t offset, float builtin) {
    return {static_cast<uint16_t>(offset), Kind::F32, Rule::FINITE, builtin, 0.0f, 0.0f};
}
constexpr ImageWord f32_positive(size_t offset, float builtin, float ceiling = INFINITY,
                                 float floor = 0.0f) {
    return {static_cast<uint16_t>(offset), Kind::F32, Rule::POSITIVE, builtin, floor, ceiling};
}
constexpr ImageWord steps_per_mm(size_t offset, float builtin) {
    return f32_positive(offset, builtin, STEPS_PER_MM_CEILING, STEPS_PER_MM_FLOOR);
}
constexpr ImageWord u8(size_t offset, float builtin, Rule rule = Rule::FINITE) {
    return {static_cast<uint16_t>(offset), Kind::U8, rule, builtin, 0.0f, 0.0f};
}
constexpr ImageWord u16(size_t offset, float builtin, Rule rule = Rule::FINITE) {
    return {static_cast<uint16_t>(offset), Kind::U16, rule, builtin, 0.0f, 0.0f};
}

#define AT(field) offsetof(setting_t, field)
#define CUSTOM_CONF(j)                                                                \
    u8(AT(custom_conf_start_percent[j]), 0), u8(AT(custom_conf_end_percent[j]), 100), \
        f32(AT(custom_conf_start_height[j]), 0), f32(AT(custom_conf_end_height[j]), 100)

// Word k of the image, with the built-in value the load uses without a valid image.
constexpr ImageWord image_words[] = {
    f32(AT(Kp[NOZZLE0]), 608.0453f),  // 0
    f32(AT(Ki[NOZZLE0]), 36.63054f),
    f32(AT(Kd[NOZZLE0]), 2709.1948f),
    f32(AT(Kp[BED]), 369.61f),
    f32(AT(Ki[BED]), 54.132f),
    f32(AT(Kd[BED]), 602.87f),       // 5
    u16(AT(Preheat_conf[0][0]), 0),  // PLA: fan, nozzle, bed
    u16(AT(Preheat_conf[0][1]), 200),
    u16(AT(Preheat_conf[0][2]), 70),
    u16(AT(Preheat_conf[1][0]), 0),    // ABS: fan, nozzle, bed
    u16(AT(Preheat_conf[1][1]), 240),  // 10
    u16(AT(Preheat_conf[1][2]), 95),
    f32_positive(AT(acceleration), 5000, ACCELERATION_CEILING),
    f32_positive(AT(max_x_jerk), 20),
    f32_positive(AT(max_y_jerk), 20),
    f32_positive(AT(max_z_jerk), 20),  // 15
    f32_positive(AT(max_e_jerk), 5),
    u16(AT(max_feedrate[X_AXIS]), 400, Rule::POSITIVE),
    u16(AT(max_feedrate[Y_AXIS]), 400, Rule::POSITIVE),
    u16(AT(max_feedrate[Z_AXIS]), 400, Rule::POSITIVE),
    u16(AT(max_feedrate[E_AXIS]), 1000, Rule::POSITIVE),  // 20
    u8(AT(min_feedrate), 5, Rule::POSITIVE),
    u8(AT(min_travel_feedrate), 5, Rule::POSITIVE),
    u16(AT(max_acceleration[X_AXIS]), 5000, Rule::POSITIVE),
    u16(AT(max_acceleration[Y_AXIS]), 5000, Rule::POSITIVE),
    u16(AT(max_acceleration[Z_AXIS]), 5000, Rule::POSITIVE),  // 25
    u16(AT(max_acceleration[E_AXIS]), 800, Rule::POSITIVE),
    f32_positive(AT(retract_acceleration), 3000, ACCELERATION_CEILING),
    steps_per_mm(AT(steps_per_mm[X_AXIS]), 80.2649f),
    steps_per_mm(AT(steps_per_mm[Y_AXIS]), 80.2649f),
    steps_per_mm(AT(steps_per_mm[Z_AXIS]), 80.2649f),  // 30
    steps_per_mm(AT(steps_per_mm[E_AXIS]), 95),
    f32(AT(min_position[X_AXIS]), 0),
    f32(AT(min_position[Y_AXIS]), 0),
    f32(AT(min_position[Z_AXIS]), 0),
    f32(AT(max_position[X_AXIS]), 300),  // 35
    f32(AT(max_position[Y_AXIS]), 300),
    f32(AT(max_position[Z_AXIS]), 228),
    u8(AT(home_position[0]), 1),
    u8(AT(home_position[1]), 1),
    u8(AT(home_position[2]), 1),  // 40
    u16(AT(home_speed[0]), 360, Rule::POSITIVE),
    u16(AT(home_speed[1]), 360, Rule::POSITIVE),
    u16(AT(home_speed[2]), 360, Rule::POSITIVE),
    u8(AT(motor_direction[X_AXIS]), 1),
    u8(AT(motor_direction[Y_AXIS]), 1),  // 45
    u8(AT(motor_direction[Z_AXIS]), 0),
    u8(AT(motor_direction[E_AXIS]), 1),
    u8(AT(motor_direction[E1_AXIS]), 1),
    u8(AT(motor_direction[E2_AXIS]), 1),
    u8(AT(endstop_level[X_MIN]), 1),  // 50
    u8(AT(endstop_level[X_MAX]), 1),
    u8(AT(endstop_level[Y_MIN]), 1),
    u8(AT(endstop_level[Y_MAX]), 1),
    u8(AT(endstop_level[Z_MIN]), 1),
    u8(AT(endstop_level[Z_MAX]), 1),  // 55
    u8(AT(endstop_status[X_MIN]), 0),
    u8(AT(endstop_status[X_MAX]), 0),
    u8(AT(endstop_status[Y_MIN]), 0),
    u8(AT(endstop_status[Y_MAX]), 0),
    u8(AT(endstop_status[Z_MIN]), 0),  // 60
    u8(AT(endstop_status[Z_MAX]), 0),
    u8(AT(mixer_ofp_min), 0),
    u8(AT(mixer_ofp_max), 100),
    CUSTOM_CONF(0),  // 64..67
    CUSTOM_CONF(1),
    CUSTOM_CONF(2),
    CUSTOM_CONF(3),
    CUSTOM_CONF(4),
    CUSTOM_CONF(5),        // 84..87
    f32(AT(z_offset), 0),  // 88
    f32_positive(AT(delta_segments_per_sec), 200, SEGMENTS_PER_SEC_CEILING),
    f32(AT(delta_diagonal_rod), 460),  // 90
    f32(AT(delta_smooth_rod_offset), 280.75f),
    f32(AT(delta_effector_offset), 36),
    f32(AT(delta_carriage_offset), 18.75f),
    f32(AT(delta_radius), 227.1f),
    f32(AT(delta_radius_error), -5),  // 95
    f32(AT(delta_printable_radius), 200),
    f32(AT(endstop_adj[0]), 0),
    f32(AT(endstop_adj[1]), 0),
    f32(AT(endstop_adj[2]), 0),  // 99
};
static_assert(sizeof image_words / sizeof image_words[0] == IMAGE_WORDS, "one entry per word");

constexpr unsigned word_of(size_t offset) {
    for (unsigned k = 0; k < IMAGE_WORDS; k++)
        if (image_words[k].offset == offset) return k;
    return IMAGE_WORDS;
}
// The delta geometry words, in image order (they fall back together).
constexpr unsigned DELTA_FIRST_WORD = word_of(AT(delta_diagonal_rod));
constexpr unsigned DELTA_LAST_WORD = word_of(AT(delta_printable_radius));
static_assert(DELTA_LAST_WORD - DELTA_FIRST_WORD == 6, "seven geometry words");
constexpr unsigned CUSTOM_START_HEIGHT_WORD = word_of(AT(custom_conf_start_height[0]));
constexpr unsigned CUSTOM_CONF_WORDS = 4;  // start %, end %, start height, end height
static_assert(word_of(AT(custom_conf_end_height[5])) ==
                  CUSTOM_START_HEIGHT_WORD + 5 * CUSTOM_CONF_WORDS + 1,
              "custom configurations interleave");
#undef CUSTOM_CONF
#undef AT

// Gains of the heaters whose gains are not stored (NOZZLE1, NOZZLE2): the same
// as NOZZLE0's built-in gains.
constexpr float NOZZLE_KP = image_words[0].builtin;
constexpr float NOZZLE_KI = image_words[1].builtin;
constexpr float NOZZLE_KD = image_words[2].builtin;

// Fields set at every load.
constexpr uint8_t LOAD_LOCATE_MODE = 1;
constexpr uint8_t LOAD_HOTEND_NUM = 5;
constexpr uint8_t LOAD_SAMPLING_PERIOD_S = 1;
constexpr uint8_t LOAD_PID_ADJUST_RANGE = 5;
constexpr float LOAD_NOZZLE_MAX_TEMPERATURE = 270;
constexpr float LOAD_BED_MAX_TEMPERATURE = 120;
constexpr uint16_t LOAD_EXTRUDE_MULTIPLY = 100;
constexpr uint32_t LOAD_MIN_SEGMENT_STEPS = 8;
constexpr uint32_t LOAD_MIN_SEGMENT_TIME_US = 80000;
constexpr float LOAD_EXTRUDE_MIN_TEMP = 170;
constexpr float LOAD_SAFE_SPEED = 0;
constexpr float LOAD_ACCELERATION_CHANGE_DISTANCE = 5;
constexpr unsigned LOADED_HEATERS = 4;  // slots 0..3; slot 4 has no hardware
constexpr Hotend_Enum UNSTORED_GAIN_HEATERS[] = {NOZZLE1, NOZZLE2};

uint8_t *field_at(const ImageWord &w) { return reinterpret_cast<uint8_t *>(&Setting) + w.offset; }

// Float to signed 32-bit integer, truncating towards zero. Out-of-range values
// saturate and NaN gives 0, as the chip's conversion routine does.
int32_t float_to_int32(float v) {
    if (!(v == v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Rounds up to an unsigned 32-bit value, saturating (negative and NaN give 0).
uint32_t ceil_to_uint32(float v) {
    const float up = ceilf(v);
    if (!(up > 0.0f)) return 0;
    if (up >= 4294967296.0f) return UINT32_MAX;
    return static_cast<uint32_t>(up);
}

bool float_acceptable(const ImageWord &w, float v) {
    if (!isfinite(v)) return false;
    return w.rule != Rule::POSITIVE || (v > 0.0f && v >= w.floor && v <= w.ceiling);
}

void set_builtin(const ImageWord &w) {
    uint8_t *field = field_at(w);
    switch (w.kind) {
    case Kind::F32: memcpy(field, &w.builtin, sizeof(float)); break;
    case Kind::U8: *field = static_cast<uint8_t>(w.builtin); break;
    case Kind::U16: {
        const uint16_t v = static_cast<uint16_t>(w.builtin);
        memcpy(field, &v, sizeof v);
        break;
    }
    }
}

// Sets the field of word `w` from its stored bits. A value that fails the
// field's rule leaves the built-in value in place and returns false.
bool decode_word(const ImageWord &w, uint32_t bits) {
    float v;
    memcpy(&v, &bits, sizeof v);
    uint8_t *field = field_at(w);
    if (w.kind == Kind::F32) {
        if (!float_acceptable(w, v)) {
            set_builtin(w);
            return false;
        }
        memcpy(field, &v, sizeof v);
        return true;
    }
    const uint32_t narrowed = static_cast<uint32_t>(float_to_int32(v));
    const uint16_t value =
        w.kind == Kind::U8 ? static_cast<uint8_t>(narrowed) : static_cast<uint16_t>(narrowed);
    if (w.rule == Rule::POSITIVE && value == 0) {
        set_builtin(w);
        return false;
    }
    if (w.kind == Kind::U8)
        *field = static_cast<uint8_t>(value);
    else
        memcpy(field, &value, sizeof value);
    return true;
}

uint32_t encode_word(const ImageWord &w) {
    const uint8_t *field = field_at(w);
    float v;
    switch (w.kind) {
    case Kind::F32: memcpy(&v, field, sizeof v); break;
    case Kind::U8: v = static_cast<float>(*field); break;
    case Kind::U16: {
        uint16_t v16;
        memcpy(&v16, field, sizeof v16);
        v = static_cast<float>(v16);
        break;
    }
    }
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits;
}

uint32_t halfword_address(unsigned i) { return SETTING_PAGE_ADDR + 2u * i; }

// Word k is the pair of half-words 1 + 2k (low) and 2 + 2k (high).
uint32_t read_word(unsigned k) {
    const uint32_t low = STMFLASH_ReadHalfWord(halfword_address(1 + 2 * k));
    const uint32_t high = STMFLASH_ReadHalfWord(halfword_address(2 + 2 * k));
    return low | high << 16;
}

float float_field(unsigned k) {
    float v;
    memcpy(&v, field_at(image_words[k]), sizeof v);
    return v;
}

void builtin_range(unsigned first, unsigned last) {
    for (unsigned k = first; k <= last; k++) set_builtin(image_words[k]);
}

bool any_rejected(const bool *rejected, unsigned first, unsigned last) {
    for (unsigned k = first; k <= last; k++)
        if (rejected[k]) return true;
    return false;
}

// The checks that span several words (see the table at the top). A group falls
// back whole when one of its words was refused on its own.
void repair_groups(const bool *rejected) {
    const float radius = ((Setting.delta_smooth_rod_offset - Setting.delta_effector_offset) -
                          Setting.delta_carriage_offset) +
                         Setting.delta_radius_error;
    const float rod = Setting.delta_diagonal_rod;
    if (any_rejected(rejected, DELTA_FIRST_WORD, DELTA_LAST_WORD) || !isfinite(radius) ||
        !(rod <= DIAGONAL_ROD_CEILING) || !(fabsf(radius) < rod))
        builtin_range(DELTA_FIRST_WORD, DELTA_LAST_WORD);

    for (unsigned j = 0; j < 6; j++) {
        const unsigned start = CUSTOM_START_HEIGHT_WORD + j * CUSTOM_CONF_WORDS;
        const float thickness = float_field(start + 1) - float_field(start);
        if (any_rejected(rejected, start, start + 1) || !isfinite(thickness) ||
            !(fabsf(thickness) >= MIN_GRADIENT_MM))
            builtin_range(start, start + 1);
    }
}

void set_load_fields() {
    Setting.locate_mode = LOAD_LOCATE_MODE;
    Setting.hotend_num = LOAD_HOTEND_NUM;
    Setting.temperature_sampling_period = LOAD_SAMPLING_PERIOD_S;
    Setting.pid_adjust_range = LOAD_PID_ADJUST_RANGE;
    for (unsigned h = 0; h < LOADED_HEATERS; h++) {
        Setting.hotend_enable[h] = ENABLE;
        Setting.targe_temperature[h] = 0;
        Setting.min_temperature[h] = 0;
        Setting.max_temperature[h] =
            h == BED ? LOAD_BED_MAX_TEMPERATURE : LOAD_NOZZLE_MAX_TEMPERATURE;
    }
    for (Hotend_Enum h : UNSTORED_GAIN_HEATERS) {
        Setting.Kp[h] = NOZZLE_KP;
        Setting.Ki[h] = NOZZLE_KI;
        Setting.Kd[h] = NOZZLE_KD;
    }
    Setting.extrude_multiply = LOAD_EXTRUDE_MULTIPLY;
    Setting.min_segment_steps = LOAD_MIN_SEGMENT_STEPS;
    Setting.min_segment_time = LOAD_MIN_SEGMENT_TIME_US;
    Setting.extrude_min_temp = LOAD_EXTRUDE_MIN_TEMP;
    Setting.safe_speed = LOAD_SAFE_SPEED;
    Setting.acceleration_change_distance = LOAD_ACCELERATION_CHANGE_DISTANCE;
}

void read_serial_number() {
    uint16_t halfwords[SN_HALFWORDS];
    STMFLASH_Read(SETTING_PAGE_ADDR + SN_PAGE_OFFSET, halfwords, SN_HALFWORDS);
    for (unsigned i = 0; i < SN_HALFWORDS; i++) {
        Setting.SN[2 * i] = static_cast<char>(halfwords[i] & 0xFF);
        Setting.SN[2 * i + 1] = static_cast<char>(halfwords[i] >> 8);
    }
}

// Half-word i (0..255) of the settings page as the store leaves it.
uint16_t image_halfword(unsigned i) {
    if (i == 0) return SETTING_MARKER;
    if (i < SN_HALFWORD) {
        const uint32_t bits = encode_word(image_words[(i - 1) / 2]);
        return static_cast<uint16_t>((i - 1) % 2 ? bits >> 16 : bits);
    }
    if (i < SN_HALFWORD + SN_HALFWORDS) {
        const unsigned byte = 2 * (i - SN_HALFWORD);
        return static_cast<uint16_t>(static_cast<uint8_t>(Setting.SN[byte]) |
                                     static_cast<uint8_t>(Setting.SN[byte + 1]) << 8);
    }
    return 0;  // zero bytes up to page offset 0x1FF
}

// Programs the half-words first..last-1 of the image that the page (as mirrored
// in STMFLASH_BUF) does not hold yet.
void program_image(unsigned first, unsigned last) {
    for (unsigned i = first; i < last; i++) {
        const uint16_t value = image_halfword(i);
        if (STMFLASH_BUF[i] != value) flash_program_halfword(halfword_address(i), value);
    }
}

}  // namespace

void Get_Printer_Base_Setting() {
    if (STMFLASH_ReadHalfWord(SETTING_PAGE_ADDR) == SETTING_MARKER) {
        bool rejected[IMAGE_WORDS];
        for (unsigned k = 0; k < IMAGE_WORDS; k++)
            rejected[k] = !decode_word(image_words[k], read_word(k));
        repair_groups(rejected);
    } else {
        for (const ImageWord &w : image_words) set_builtin(w);
    }
    Setting_derive_max_jerk();  // 20 with the built-in jerks

    set_load_fields();
    Setting_derive_step_limits();
    read_serial_number();
}

void Setting_derive_max_jerk() {
    const float jerks[NUM_AXIS] = {Setting.max_x_jerk, Setting.max_y_jerk, Setting.max_z_jerk,
                                   Setting.max_e_jerk};
    float largest = jerks[X_AXIS];
    for (float jerk : jerks)
        if (jerk > largest) largest = jerk;
    Setting.max_jerk = largest;
}

void Setting_derive_step_limits() {
    for (unsigned i = 0; i < NUM_AXIS; i++)
        Setting.axis_steps_per_sqr_second[i] = ceil_to_uint32(
            static_cast<float>(Setting.max_acceleration[i]) * Setting.steps_per_mm[i]);
    const float jerks[NUM_AXIS] = {Setting.max_x_jerk, Setting.max_y_jerk, Setting.max_z_jerk,
                                   Setting.max_e_jerk};
    float slowest = Setting.steps_per_mm[X_AXIS] * jerks[X_AXIS];
    for (unsigned i = 1; i < NUM_AXIS; i++) {
        const float rate = Setting.steps_per_mm[i] * jerks[i];
        if (rate < slowest) slowest = rate;
    }
    Setting.min_rate = ceil_to_uint32(slowest);
}

bool Setting_steps_per_mm_valid(float v) {
    return v >= STEPS_PER_MM_FLOOR && v <= STEPS_PER_MM_CEILING;
}

int SN_text_length() {
    constexpr char ERASED = static_cast<char>(0xFF);
    int n = 0;
    while (n < static_cast<int>(sizeof Setting.SN) && Setting.SN[n] != '\0' &&
           Setting.SN[n] != ERASED)
        n++;
    return n;
}

void Restore_Defaults() {
    if (STMFLASH_ReadHalfWord(SETTING_PAGE_ADDR) != ERASED_HALFWORD) {
        const uint16_t invalid = ERASED_HALFWORD;
        STMFLASH_Write(SETTING_PAGE_ADDR, &invalid, 1);
    }
    Get_Printer_Base_Setting();
}

// Writes the image so that a power cut at any point leaves the previous image or
// an invalid page, never the marker over partial data; writes nothing if the image
// is in place. The order and why: docs/settings.md, "Store order and power cuts".
void Store_Memory() {
    // STMFLASH_BUF mirrors what each cell of the page holds (or must hold again).
    STMFLASH_Read(SETTING_PAGE_ADDR, STMFLASH_BUF, STM_SECTOR_HALFWORDS);
    bool in_place = true;
    bool erase = STMFLASH_BUF[0] != ERASED_HALFWORD;
    for (unsigned i = 0; i < STORED_HALFWORDS; i++) {
        const uint16_t value = image_halfword(i);
        in_place = in_place && STMFLASH_BUF[i] == value;
        erase = erase || (STMFLASH_BUF[i] != ERASED_HALFWORD && STMFLASH_BUF[i] != value);
    }
    if (in_place) return;

    flash_unlock();
    if (erase) {
        flash_erase_page(SETTING_PAGE_ADDR);
        for (unsigned i = 0; i < STORED_HALFWORDS; i++) STMFLASH_BUF[i] = ERASED_HALFWORD;
    }
    program_image(SN_HALFWORD, SN_HALFWORD + SN_HALFWORDS);
    program_image(1, SN_HALFWORD);
    program_image(SN_HALFWORD + SN_HALFWORDS, STORED_HALFWORDS);
    if (erase) {
        // Put back what lay behind the image (kept in STMFLASH_BUF by the read).
        for (unsigned i = STORED_HALFWORDS; i < STM_SECTOR_HALFWORDS; i++)
            if (STMFLASH_BUF[i] != ERASED_HALFWORD)
                flash_program_halfword(halfword_address(i), STMFLASH_BUF[i]);
    }
    bool complete = true;
    for (unsigned i = 1; i < STORED_HALFWORDS && complete; i++)
        complete = STMFLASH_ReadHalfWord(halfword_address(i)) == image_halfword(i);
    if (complete) flash_program_halfword(SETTING_PAGE_ADDR, SETTING_MARKER);
    flash_lock();
}
