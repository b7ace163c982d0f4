// Parameters written through the validated write path survive a restart: for each kind of value
// the first alterable non-volatile parameter of the real block tables is written, the layer is
// restarted on the same durable memories, and the value is read back by address.
#include <optional>

#include "model/instances.h"
#include "nvol_fixture.h"
#include "param/param_access.h"
#include "param/write.h"

namespace nvoltest {
namespace {

// For texts, room names the characters (with the terminator) the parameter must hold.
std::optional<CISP> first_alterable_nv(u8 type, u32 room = 0) {
    // The counter is a u32 because a u8 wraps from 255 to 0 and would never end the loop; the cast
    // below narrows it to a class id.
    for (u32 c = 0; c < 256; ++c) {
        const u8 class_id = static_cast<u8>(c);
        if (GetMaxInstances(class_id) == 0) continue;
        for (u8 s = 0; s < GetMaxSubclasses(class_id); ++s) {
            const u8 count = GetMaxParameters(make_cisp(class_id, 0, s, 0));
            for (u8 p = 0; p < count; ++p) {
                const CISP cisp = make_cisp(class_id, 0, s, p);
                // A text's high limit is read as its capacity, and only when room is asked for. A
                // parameter without a limit is passed over, so the pointer is never dereferenced
                // when null.
                const u8* length = room > 0 ? PA_Get_High_Limit(cisp) : nullptr;
                if (room > 0 && (length == nullptr || *length < room)) continue;
                // The source and connection are the ones the tests hand to the engine writes, so
                // the search and the write ask for the same permission. The answer may depend on
                // the instrument mode, which therefore has to be set before the search.
                if (isNVol(cisp) && PA_Get_Type(cisp) == type &&
                    isAlterable(cisp, ACCESS_ENGINEER, WS_ENGINE, CONN_INTERNAL)) {
                    return cisp;
                }
            }
        }
    }
    return std::nullopt;
}

class NvolParameterRestart : public NvolFixture {
protected:
    void SetUp() override {
        NvolFixture::SetUp();
        instrument().mode = 2;  // configuration: the engine may alter configuration parameters
    }
};

TEST_F(NvolParameterRestart, AnIntegerWrittenByAddressIsReadBackAfterARestart) {
    const std::optional<CISP> cisp = first_alterable_nv(PT_U8);
    ASSERT_TRUE(cisp.has_value());
    ParamValue low;
    ParamValue high;
    get_parameter_ll(*cisp, &low);
    get_parameter_ul(*cisp, &high);
    ParamValue before;
    get_parameter_value(*cisp, &before);
    std::optional<u8> chosen;
    // With a u32, a high limit of 255 still ends the loop at 256. The search stops at the first
    // value that fits: limits 0 to 3 with 0 held try 1 first.
    for (u32 v = low.byte; v <= high.byte && !chosen; ++v) {
        ParamValue candidate;
        candidate.byte = static_cast<u8>(v);
        // The value already held is ruled out, since reading it back would prove nothing about the
        // write.
        if (candidate.byte != before.byte && isValid(*cisp, candidate, WS_ENGINE)) chosen = candidate.byte;
    }
    ASSERT_TRUE(chosen.has_value());
    ASSERT_EQ(pa_write_long(*chosen, PT_U8, *cisp, WS_ENGINE, 0, CONN_INTERNAL), WRITE_OK);

    restart();

    ParamValue after;
    get_parameter_value(*cisp, &after);
    EXPECT_EQ(after.byte, *chosen);
    expect_checksums_current();
}

TEST_F(NvolParameterRestart, ABitWrittenByAddressIsReadBackAfterARestartWithItsNeighbours) {
    const std::optional<CISP> cisp = first_alterable_nv(PT_BIT);
    ASSERT_TRUE(cisp.has_value());
    // The number format of a bit parameter serves as its position in the byte: format 3 gives the
    // mask 0x08.
    const u8 mask = static_cast<u8>(1u << Get_Number_Format(*cisp));
    // This keeps the whole byte, neighbouring bits included, for the comparison after the restart.
    const u8 before = *PA_Get_Value_Pointer(*cisp);
    const u8 flipped = (before & mask) != 0 ? 0 : 1;
    ASSERT_EQ(pa_write_long(flipped, PT_BIT, *cisp, WS_ENGINE, 0, CONN_INTERNAL), WRITE_OK);

    restart();

    // Exactly one bit may differ: 0x05 with the mask 0x04 has to come back as 0x01, and a lost or
    // altered neighbour fails too.
    EXPECT_EQ(*PA_Get_Value_Pointer(*cisp), static_cast<u8>(before ^ mask));
}

TEST_F(NvolParameterRestart, ATextWrittenCharacterByCharacterIsReadBackAfterARestart) {
    const char text[] = "Kiln 3";
    const std::optional<CISP> cisp = first_alterable_nv(PT_STRING, sizeof text);
    ASSERT_TRUE(cisp.has_value());
    // The array size counts the terminator, so seven characters are written for a text of six,
    // with k as the character's index in the parameter.
    for (u8 k = 0; k < sizeof text; ++k) {
        ASSERT_EQ(pa_write_unicode_char(static_cast<u8>(text[k]), PT_STRING, *cisp, WS_ENGINE, k, CONN_INTERNAL),
                  WRITE_OK);
    }

    restart();

    const u8* stored = PA_Get_Value_Pointer(*cisp);
    // Each stored character takes two bytes, high byte first, so character 3 lies at bytes 6 and
    // 7.
    for (u8 k = 0; k < sizeof text; ++k) EXPECT_EQ(load_be<u16>(stored + 2 * k), static_cast<u8>(text[k])) << int(k);
}

TEST_F(NvolParameterRestart, AWireCopyIntoAParameterIsLostAtRestart) {
    const std::optional<CISP> cisp = first_alterable_nv(PT_U8);
    ASSERT_TRUE(cisp.has_value());
    const u8 before = *PA_Get_Value_Pointer(*cisp);
    // The cast lets 255 wrap to 0, which still differs from the old byte. The result is not
    // examined; the next line shows that the copy arrived.
    pa_write_uint8_conn(*cisp, static_cast<u8>(before + 1), WS_WIRE, 0, CONN_INTERNAL);
    EXPECT_EQ(*PA_Get_Value_Pointer(*cisp), static_cast<u8>(before + 1));
    restart();
    EXPECT_EQ(*PA_Get_Value_Pointer(*cisp), before);
}

}  // namespace
}  // namespace nvoltest
