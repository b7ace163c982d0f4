#include "format/colours.h"

namespace {

constexpr u16 rgb565(u8 r, u8 g, u8 b) { return static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)); }

// In the order of the shared colour enumeration ("Red", "Blue", "Green", "Honey", ...); after
// "Coffee" come white, black and the greys.
constexpr u16 c_colour[COLOUR_COUNT] = {
    rgb565(255, 0, 0),     rgb565(0, 0, 255),
    rgb565(0, 255, 0),     rgb565(255, 188, 0),  // Red Blue Green Honey
    rgb565(143, 0, 255),   rgb565(128, 70, 27),
    rgb565(0, 0, 139),     rgb565(0, 168, 107),  // Violet Russet DkBlue Jade
    rgb565(255, 0, 255),   rgb565(204, 128, 140),
    rgb565(255, 255, 0),   rgb565(176, 224, 230),  // Magenta DuskyRose Yellow PowderBlue
    rgb565(139, 0, 0),     rgb565(86, 130, 3),
    rgb565(75, 0, 130),    rgb565(92, 64, 51),  // DkRed Avocado Indigo DkBrown
    rgb565(0, 128, 160),   rgb565(0, 255, 255),
    rgb565(97, 64, 81),    rgb565(255, 140, 0),  // Aegean Cyan Aubergine DkOrange
    rgb565(255, 255, 153), rgb565(128, 96, 208),
    rgb565(0, 100, 0),     rgb565(255, 160, 192),  // PaleYellow Hyacinth DkGreen SugarPink
    rgb565(162, 162, 208), rgb565(255, 165, 0),
    rgb565(255, 192, 203), rgb565(240, 224, 176),  // Bluebell Orange Pink Buttersilk
    rgb565(226, 114, 91),  rgb565(137, 207, 240),
    rgb565(191, 255, 0),   rgb565(80, 96, 224),  // Terracotta BlueBabe Lime BlueJive
    rgb565(119, 171, 86),  rgb565(0, 154, 68),
    rgb565(245, 222, 179), rgb565(0, 105, 148),  // Cucumber EuroGreen Wheatgerm SeaBlue
    rgb565(176, 101, 0),   rgb565(0, 200, 200),
    rgb565(255, 128, 128), rgb565(160, 192, 255),  // Ginger AquaPool PaleRed PaleBlue
    rgb565(200, 162, 200), rgb565(135, 206, 235),
    rgb565(96, 128, 64),   rgb565(64, 224, 208),  // Lilac SkyBlue WildMoss Turquoise
    rgb565(152, 251, 152), rgb565(111, 78, 55),
    rgb565(255, 255, 255), rgb565(0, 0, 0),  // PaleGreen Coffee
    rgb565(128, 128, 128), rgb565(64, 64, 64),
    rgb565(96, 96, 96),    rgb565(160, 160, 160),  // 49 Dark Grey
    rgb565(192, 192, 192), rgb565(211, 211, 211),
    rgb565(224, 224, 224), rgb565(240, 240, 240),  // 53 Light Grey
};
static_assert(c_colour[0] == 0xF800 && c_colour[1] == 0x001F && c_colour[2] == 0x07E0 && c_colour[3] == 0xFDE0);

// Each component widened to 8 bits (its top bits repeated below it), mapped, and packed again.
template <typename Map>
u16 remap(u16 colour, Map map) {
    const unsigned r5 = colour >> 11, g6 = (colour >> 5) & 0x3F, b5 = colour & 0x1F;
    const unsigned r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
    return rgb565(map(r), map(g), map(b));
}

}  // namespace

u16 ui_colour_from_enum(u8 n) { return n < COLOUR_COUNT ? c_colour[n] : 0; }

u16 ui_colour_from(u16 colour) {
    return remap(colour, [](unsigned c) {
        const unsigned v = c + static_cast<unsigned>((255 - c) * 0.25);
        return static_cast<u8>(v > 255 ? 255 : v);
    });
}

u16 ui_colour_to(u16 colour) {
    return remap(colour, [](unsigned c) { return static_cast<u8>(c * 0.75); });
}
