// Word search and value reading on the line being executed.
#include <gtest/gtest.h>

#include <cstring>

#include "Command.h"

static void load(const char *line) {
    memset(Command_Buffer, 0, sizeof Command_Buffer);
    strncpy(Command_Buffer, line, sizeof Command_Buffer - 1);
}

struct LetterCase {
    const char *line;
    char letter;
    int32_t number;  // Command_value_long after the letter
};

TEST(CommandLetter, FirstCommandLetterWinsAndItsNumberFollows) {
    const LetterCase cases[] = {
        {"N12 G1 X5*86", 'G', 1},    // line number and checksum passed over
        {"M104 T1 S200", 'M', 104},  // T is a parameter here
        {"T2", 'T', 2},
        {"  G28\r\n", 'G', 28},
        {"G-3", 'G', -3},
        {"X10 Y20", 0, 0},  // no command letter
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        load(c.line);
        EXPECT_EQ(Gcode_is(), c.letter) << c.line;
        if (c.letter) {
            EXPECT_EQ(Command_value_long(), c.number) << c.line;
        }
    }
}

TEST(CommandLetter, BytesAfterTheTerminatorAreNeverLookedAt) {
    load("M104 S200 T1 extra text");
    Command_Buffer[0] = 'X';
    Command_Buffer[1] = 0;  // the older, longer line's text stays behind the NUL
    EXPECT_EQ(Gcode_is(), 0);
    EXPECT_EQ(Command_is('S'), 0);
    EXPECT_EQ(Strchr_Pointer, nullptr);
}

struct ValueCase {
    const char *line;
    char word;
    int32_t as_long;
    float as_float;
};

TEST(CommandValue, NumbersAreReadAsTheStandardConversionsReadThem) {
    const ValueCase cases[] = {
        {"N12 G1 X5*86", 'X', 5, 5.0f},  // the checksum does not leak into the value
        {"M104 S-10", 'S', -10, -10.0f},
        {"M104 S1.9", 'S', 1, 1.9f},
        {"M104 S", 'S', 0, 0.0f},       // a bare letter reads as 0
        {"G1 X 12.5", 'X', 12, 12.5f},  // leading blanks skipped
        {"G1 E1e2", 'E', 1, 100.0f},    // exponent in the float reading only
        {"G1 F+30", 'F', 30, 30.0f},
        {"G1 X.5Y3", 'X', 0, 0.5f},
        {"N99999999999 M110", 'N', INT32_MAX, 99999999999.0f},  // 32-bit saturation
    };
    for (const auto &c : cases) {
        load(c.line);
        ASSERT_TRUE(Command_is(c.word)) << c.line;
        EXPECT_EQ(Command_value_long(), c.as_long) << c.line;
        EXPECT_FLOAT_EQ(Command_value_float(), c.as_float) << c.line;
    }
}

TEST(CommandValue, SearchFindsTheFirstOccurrenceAnywhereInTheLine) {
    load("M117 Set S3 now S9");
    ASSERT_TRUE(Command_is('S'));
    EXPECT_EQ(Strchr_Pointer, Command_Buffer + 5);  // inside the message text
    ASSERT_TRUE(Command_is('M'));
    EXPECT_EQ(Command_value_long(), 117);  // the command word itself
    EXPECT_FALSE(Command_is('Q'));
    EXPECT_EQ(Strchr_Pointer, nullptr);
}

TEST(CommandKey, KeyEndsInABlankAndTheValueFollowsIt) {
    load("M2005 E1 0");
    ASSERT_TRUE(CommandStr_is("E1 "));
    EXPECT_EQ(*Strchr_Pointer, ' ');  // last character of the key
    EXPECT_EQ(Command_value_long(), 0);

    load("M2005 E1");
    EXPECT_FALSE(CommandStr_is("E1 "));
    EXPECT_EQ(Strchr_Pointer, nullptr);

    load("M2005 X 1 E2 7");
    ASSERT_TRUE(CommandStr_is("E2 "));
    EXPECT_EQ(Command_value_long(), 7);
}
