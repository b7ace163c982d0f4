#pragma once
// The user calibration of one point of an analogue input module, step by step through the
// calibration functions in manual time, and what the module's EEPROM then holds. Base is the
// module's own fixture (iotest::Ai2Test or one derived from it).
#include <array>
#include <cstdint>

#include "ai2_fixture.h"

namespace iotest {

template <typename Base>
class AiCalibrationTest : public Base {
protected:
    static u32 request(u8 p) { return qioQ5100AICalData(0, p)->request.load(); }
    // Runs cycles until the point's request word reads want; false when it never does.
    static bool waitFor(u8 p, u32 want, int maxCycles = 400) {
        for (int i = 0; i < maxCycles; ++i) {
            if (request(p) == want) return true;
            Base::cycles(1);
        }
        return request(p) == want;
    }
    static std::array<std::uint8_t, 256> eeprom() {
        std::array<std::uint8_t, 256> image{};
        Base::withModule([&](hw::SimModule& m) { image = m.eepromImage(); });
        return image;
    }
    static std::uint32_t writes() {
        std::uint32_t n = 0;
        Base::withModule([&](hw::SimModule& m) { n = m.eepromWrites(); });
        return n;
    }
    // The point, measuring well after settle cycles, starts calibrating calRange: it then reads
    // "calibrating".
    void enterCalibration(u8 p, u8 calRange, int settle) {
        point_ = p;
        range_ = calRange;
        Base::cycles(settle);
        ASSERT_EQ(Base::measured(p).status, QIO_AI_GOOD);
        qioQ5100AICalPointCalibrationStart(&Q5810IOSystem_16w, 0, p, 0);
        Base::cycles(2);
        qioQ5100AICalSetCalibrationRange(&Q5810IOSystem_16w, 0, p, 0, calRange);
        ASSERT_TRUE(waitFor(p, 4));
        EXPECT_EQ(Base::measured(p).status, QIO_AI_CALIBRATING);
    }
    // One point of the procedure: apply, measure 200 readings, give the actual value.
    void measurePoint(const char* applied, f32 actual) {
        Base::signal(point_, applied);
        qioQ5100AICalRestartMeasurement(&Q5810IOSystem_16w, 0, point_);
        ASSERT_TRUE(waitFor(point_, 6));
        qioQ5100AICalSetActualCalibrationPoint(&Q5810IOSystem_16w, 0, point_, 0, range_, 0, actual);
        Base::cycles(2);
    }

private:
    u8 point_ = 0;
    u8 range_ = 0;
};

}  // namespace iotest
