// Which header point a history page shows for each of a group's point slots. The mapping lives in
// the session's cache beside the header it was made from, and every index is checked against the
// chunk it reads, so a header and chunks of different layouts never show wrong or foreign values.
#include <algorithm>

#include "qv_web/web_history.h"

bool Web_map_history_points(WebDataCache* cache, const WebSlotDescriptors& slots, std::vector<int>* shown) {
    bool anyChannel = false;
    int matched = 0;
    const history::HeaderData* header = cache->header;
    const int points = header == nullptr ? 0 : std::min<int>(header->points, static_cast<int>(header->entries.size()));
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        cache->mapping[slot] = -1;
        if (!slots[slot].has_value()) continue;
        anyChannel = true;
        if (matched >= kWebShownPoints) continue;
        // Every header point of the same descriptor is shown; the slot reads the last of them.
        for (int p = 0; p < points && p < kWebChunkPoints; ++p) {
            const auto& descriptor = header->entries[static_cast<std::size_t>(p)].descriptor;
            if (!descriptor.has_value() || *descriptor != *slots[slot]) continue;
            cache->mapping[slot] = static_cast<i16>(p);
            ++matched;
            shown->push_back(p);
        }
    }
    return anyChannel;
}

int Web_history_sample_values(const WebDataCache* cache, const WebChunk* chunk, int sample, f32* out) {
    int n = 0;
    if (sample < 0 || sample >= chunk->samples) return 0;
    for (int slot = 0; slot < kWebChunkPoints && n < kWebShownPoints; ++slot) {
        const int p = cache->mapping[slot];
        if (p < 0 || p >= chunk->points) continue;
        out[n++] = chunk->values[sample * kWebChunkPoints + p];
    }
    return n;
}
