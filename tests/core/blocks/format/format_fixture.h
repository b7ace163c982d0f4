#pragma once
// The fixture class (in the place of the Modbus master's devices) with clean block data, an empty
// wire table and the instrument's language at hand.
#include <gtest/gtest.h>

#include <string>

#include "base/be.h"
#include "blockgen/fixture_device.h"
#include "model/cisp.h"
#include "param/value.h"
#include "testsupport/param_values.h"
#include "testsupport/text16.h"

namespace fmt {

constexpr u8 kClass = fixture_device_CLASS_ID;
constexpr CISP at(u8 subclass, u8 parameter, u8 instance = 0) {
    return make_cisp(kClass, instance, subclass, parameter);
}

// Parameters of subclass 1 ("Main"), 2 ("Formats") and 3 ("Device").
enum Main : u8 {
    BIT3,
    BYTE,
    SHORT,
    LONG,
    SECONDS,
    HMS,
    FLOAT,
    FLOATS,
    ADDRESS,
    LABEL,
    PASSWORD,
    EDGE,
    FLOAT_OFF,
    WIRED,
    SOURCE5,
    MINUTES,
    HOURS,
    HOURS_LIMITED
};
enum Formats : u8 { UNITS, FIXED, FOUR, FROM_VALUES, LOOP, CHAINED, LOOP_FIXED };
constexpr CISP kSlaveDevice = make_cisp(kClass, 0, 3, 0);

using testsupport::narrow;  // 16-bit texts as UTF-8

class FormatTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void set_language(u8 language);
    static u8* ram(u8 instance = 0);
    static u8* nv(u8 instance = 0);
    // Stores 8-bit text as a 16-bit text at p (with its terminator unless unterminated).
    static void put_text(u8* p, const char* text, bool terminated = true);
};

using testsupport::byte;
using testsupport::f32v;
using testsupport::i16v;
using testsupport::i32v;

}  // namespace fmt
