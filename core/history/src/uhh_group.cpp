// Samples, reference records and alarm records: the records that work against a group's state.
#include <cstring>

#include "base/be.h"
#include "history/uhh_group.h"

namespace history {
namespace {

// Converts a group's values, statuses and alarm states to and from records, mostly as differences.
// A reference record holds the full state; sample and alarm records hold only the XOR with the
// state before them. Encoder and decoder each carry a UhhGroupState that every record updates, so
// records must be decoded in the order they were written, starting from a reference record. The
// layout fixes the number and order of values and must be the same on both sides.
constexpr u8 kChangeFlag = 8;
// Point states use the low three bits of a nibble, which leaves bit 3 free for kChangeFlag.
constexpr u8 kPointStateBits = 0x07;

struct ValueRef {
    std::size_t point;
    bool first;
};

// Flattens the points into the value order used by values and statuses in the state. A plain point
// followed by a minMax point gives (0, true), (1, true), (1, false).
std::vector<ValueRef> valueRefs(const UhhLayout& layout) {
    std::vector<ValueRef> refs;
    for (std::size_t p = 0; p < layout.points.size(); ++p) {
        refs.push_back({p, true});
        if (layout.points[p].storage.minMax) refs.push_back({p, false});
    }
    return refs;
}

// Packs 4-bit items two per byte, the first in the low nibble.
void writeNibbles(UhhEncoder& e, const std::vector<u8>& items) {
    // An odd count leaves the last high nibble zero: 3, 9, 5 become 0x93, 0x05.
    for (std::size_t i = 0; i < items.size(); i += 2) {
        u8 b = items[i] & 0x0F;
        if (i + 1 < items.size()) b |= static_cast<u8>(items[i + 1] << 4);
        e.byte(b);
    }
}

// The stream holds no count, so the caller must pass the same one the writer had.
bool readNibbles(UhhReader& r, std::size_t count, std::vector<u8>* items) {
    items->assign(count, 0);
    for (std::size_t i = 0; i < count; i += 2) {
        u8 b = 0;
        if (!r.byte(&b)) return false;
        (*items)[i] = b & 0x0F;
        if (i + 1 < count) (*items)[i + 1] = static_cast<u8>(b >> 4);
    }
    return true;
}

// Packs 2-bit items four per byte, the first in bits 0-1.
void writeCrumbs(UhhEncoder& e, std::span<const u8> items) {
    // Items 1, 2, 3 give 1 + 8 + 48 = 0x39, with the unused top bits zero.
    for (std::size_t i = 0; i < items.size(); i += 4) {
        u8 b = 0;
        for (std::size_t j = 0; j < 4 && i + j < items.size(); ++j) b |= static_cast<u8>((items[i + j] & 3) << (2 * j));
        e.byte(b);
    }
}

// XORs (or sets, when xorInto is false) 2-bit items read four per byte.
bool readCrumbs(UhhReader& r, std::vector<u8>* items, bool xorInto) {
    // The vector's size decides how many bytes are read, so it must be set beforehand. A failed
    // read leaves the earlier items already changed.
    for (std::size_t i = 0; i < items->size(); i += 4) {
        u8 b = 0;
        if (!r.byte(&b)) return false;
        for (std::size_t j = 0; j < 4 && i + j < items->size(); ++j) {
            const u8 v = static_cast<u8>(b >> (2 * j) & 3);
            (*items)[i + j] = xorInto ? static_cast<u8>((*items)[i + j] ^ v) : v;
        }
    }
    return true;
}

}  // namespace

UhhLayout UhhLayout::from(const std::vector<UhhPointHeader>& headers) {
    UhhLayout layout;
    for (const auto& h : headers) layout.points.push_back({h.storage, h.offset});
    return layout;
}

// Must agree with valueRefs, since reset sizes the state by this count and the codecs index it by
// those refs.
std::size_t UhhLayout::valueCount() const {
    std::size_t n = 0;
    for (const auto& p : points) n += p.storage.minMax ? 2 : 1;
    return n;
}

bool UhhLayout::valid() const {
    for (const auto& p : points) {
        if (!p.storage.valid()) return false;
    }
    return true;
}

// Zero images are the base against which the next differences are taken. interval and
// lastSampleTime are not touched.
void UhhGroupState::reset(const UhhLayout& layout) {
    values.assign(layout.valueCount(), {});
    statuses.assign(layout.valueCount(), 0);
    pointStates.assign(layout.points.size(), 0);
    alarms.assign(layout.alarmCount(), 0);
}

// Turns the stored image back into a value by taking off the point's offset. Bytes cut from the
// image are zero, so a full-width load works for each storage size. An index past the last value
// gives 0.
f64 UhhGroupState::value(const UhhLayout& layout, std::size_t valueIndex) const {
    std::size_t v = 0;
    for (const auto& p : layout.points) {
        const std::size_t count = p.storage.minMax ? 2 : 1;
        if (valueIndex < v + count) {
            const auto& image = values[valueIndex];
            if (p.storage.isDouble) return load_be<f64>(image.data()) - p.offset;
            return static_cast<f64>(load_be<f32>(image.data())) - p.offset;
        }
        v += count;
    }
    return 0;
}

std::array<u8, 8> uhhStoredImage(const UhhPointLayout& point, f64 value) {
    std::array<u8, 8> image{};
    const f64 stored = value + point.offset;
    if (point.storage.isDouble) {
        store_be(image.data(), stored);
    } else {
        store_be(image.data(), static_cast<f32>(stored));
    }
    // Big-endian order puts sign and exponent first, so dropping the tail costs only precision.
    // Value 2.5 with offset 10 is stored as 12.5, or 41 48 00 00, and survives whole with n = 2.
    for (std::size_t i = point.storage.n; i < image.size(); ++i) image[i] = 0;
    return image;
}

// Replaces the state instead of merging into it: values missing from the input stay zero, and
// alarms are cleared.
void uhhLoadState(const UhhLayout& layout, std::span<const UhhValueIn> values, UhhGroupState* state) {
    state->reset(layout);
    const auto refs = valueRefs(layout);
    for (std::size_t v = 0; v < refs.size() && v < values.size(); ++v) {
        state->values[v] = uhhStoredImage(layout.points[refs[v].point], values[v].value);
        state->statuses[v] = values[v].status;
        if (refs[v].first) state->pointStates[refs[v].point] = values[v].pointState & kPointStateBits;
    }
}

// Writes a code nibble per value, then the changed bytes, the point nibbles and the status bytes.
// The first loop works out the codes and updates the statuses; the value images are updated only
// while their bytes are written, as the XOR needs the old ones.
void encodeSample(UhhEncoder& e, const UhhLayout& layout, std::span<const UhhValueIn> values, UhhGroupState* state) {
    const auto refs = valueRefs(layout);
    std::vector<u8> codes(refs.size(), 0), counts(refs.size(), 0), pointNibbles, statusBytes;
    std::vector<std::array<u8, 8>> images(refs.size());
    for (std::size_t v = 0; v < refs.size(); ++v) {
        const UhhPointLayout& point = layout.points[refs[v].point];
        const u8 n = point.storage.n;
        const UhhValueIn in = v < values.size() ? values[v] : UhhValueIn{};
        images[v] = uhhStoredImage(point, in.value);
        u8 equal = 0;
        while (equal < n && images[v][equal] == state->values[v][equal]) ++equal;
        // Only bytes from the first difference on are sent. Going from 12.5 to 12.75 in four bytes
        // turns 41 48 into 41 4C, so one byte is equal and 04 00 00 follows.
        const u8 k = static_cast<u8>(n - equal);
        u8 b = k, c = k;
        // Three bits cannot hold the nine counts 0 to 8. For 8-byte values a count of 1 is
        // therefore sent as 2, and counts from 2 up are coded one lower, so 8 becomes 7.
        if (n == 8 && k == 1) b = 2;
        if (n == 8 && k >= 2) c = static_cast<u8>(k - 1);
        counts[v] = b;
        const u8 sx = state->statuses[v] ^ in.status;
        state->statuses[v] = in.status;
        bool flag = false;
        if (refs[v].first) {
            const u8 ps = in.pointState & kPointStateBits;
            u8 px = state->pointStates[refs[v].point] ^ ps;
            // For a point's first value the flag announces a nibble, whose bit 3 says whether a
            // status byte follows too. A second value has no nibble, so its flag means the status
            // byte directly.
            if (sx != 0) px |= kChangeFlag;
            state->pointStates[refs[v].point] = ps;
            flag = px != 0;
            if (flag) pointNibbles.push_back(px);
        } else {
            flag = sx != 0;
        }
        if (sx != 0) statusBytes.push_back(sx);
        codes[v] = static_cast<u8>(c | (flag ? kChangeFlag : 0));
    }
    e.begin(UHH_REC_SAMPLE);
    writeNibbles(e, codes);
    for (std::size_t v = 0; v < refs.size(); ++v) {
        const u8 n = layout.points[refs[v].point].storage.n;
        for (u8 i = static_cast<u8>(n - counts[v]); i < n; ++i) {
            e.byte(images[v][i] ^ state->values[v][i]);
            state->values[v][i] = images[v][i];
        }
    }
    writeNibbles(e, pointNibbles);
    for (u8 sx : statusBytes) e.byte(sx);
    e.end();
}

// Mirrors encodeSample and changes the state in place. After false the state may be half updated
// and needs a new reference record before further use.
bool decodeSampleFields(UhhReader& r, const UhhLayout& layout, UhhGroupState* state) {
    const auto refs = valueRefs(layout);
    std::vector<u8> codes;
    if (!readNibbles(r, refs.size(), &codes)) return false;
    std::size_t flaggedPoints = 0;
    for (std::size_t v = 0; v < refs.size(); ++v) {
        const u8 n = layout.points[refs[v].point].storage.n;
        const u8 c = codes[v] & 0x07;
        const u8 b = (n == 8 && c >= 1) ? static_cast<u8>(c + 1) : c;
        // A code can claim more bytes than the point stores, such as 5 for a 4-byte value; the
        // start index below would then wrap around.
        if (b > n) return false;
        for (u8 i = static_cast<u8>(n - b); i < n; ++i) {
            u8 x = 0;
            if (!r.byte(&x)) return false;
            state->values[v][i] ^= x;
        }
        // Only first values own a point nibble, and their number must be known before the packed
        // nibbles are read.
        if (refs[v].first && (codes[v] & kChangeFlag) != 0) ++flaggedPoints;
    }
    std::vector<u8> nibbles;
    if (!readNibbles(r, flaggedPoints, &nibbles)) return false;
    std::size_t next = 0;
    std::vector<bool> statusChanged(refs.size(), false);
    for (std::size_t v = 0; v < refs.size(); ++v) {
        if ((codes[v] & kChangeFlag) == 0) continue;
        if (refs[v].first) {
            const u8 px = nibbles[next++];
            state->pointStates[refs[v].point] ^= px & kPointStateBits;
            statusChanged[v] = (px & kChangeFlag) != 0;
        } else {
            statusChanged[v] = true;
        }
    }
    for (std::size_t v = 0; v < refs.size(); ++v) {
        if (!statusChanged[v]) continue;
        u8 sx = 0;
        if (!r.byte(&sx)) return false;
        state->statuses[v] ^= sx;
    }
    return true;
}

// Writes the state as it stands, without differences, so decoding can begin here. The state must
// already include the samples and alarms up to this time.
void encodeReference(UhhEncoder& e, const UhhLayout& layout, const UhhReference& ref, const UhhGroupState& state) {
    const auto refs = valueRefs(layout);
    e.begin(UHH_REC_REF_DATA);
    e.flexInt(ref.back);
    e.ticks(ref.time);
    e.ticks(ref.interval);
    e.ticks(ref.sinceLast);
    for (std::size_t v = 0; v < refs.size(); ++v)
        e.leadingBytes(state.values[v].data(), layout.points[refs[v].point].storage.n);
    writeNibbles(e, state.pointStates);
    for (u8 s : state.statuses) e.byte(s);
    writeCrumbs(e, state.alarms);
    e.end();
}

bool decodeReferenceFields(UhhReader& r, const UhhLayout& layout, UhhReference* out, UhhGroupState* state) {
    const auto refs = valueRefs(layout);
    if (!(r.flexInt(&out->back) && r.ticks(&out->time) && r.ticks(&out->interval) && r.ticks(&out->sinceLast)))
        return false;
    // The leading fields are read before the reset, so a record cut within them leaves the state
    // as it was.
    state->reset(layout);
    for (std::size_t v = 0; v < refs.size(); ++v) {
        if (!r.leadingBytes(state->values[v].data(), layout.points[refs[v].point].storage.n)) return false;
    }
    if (!readNibbles(r, layout.points.size(), &state->pointStates)) return false;
    for (auto& s : state->statuses) {
        if (!r.byte(&s)) return false;
    }
    if (!readCrumbs(r, &state->alarms, false)) return false;
    state->interval = out->interval;
    // The record stores the distance to the last sample, not its time: 5000 with a distance of 200
    // gives 4800.
    state->lastSampleTime = out->time - out->sinceLast;
    return true;
}

// Returns false and writes nothing if no alarm changed. One change gets a short record with its
// index, two or more a packed list of differences. Surplus input states are ignored, and alarms
// without an input keep their state.
bool encodeAlarms(UhhEncoder& e, f64 time, std::span<const u8> states, UhhGroupState* state) {
    const std::size_t count = std::min(states.size(), state->alarms.size());
    std::size_t first = count, differences = 0;
    // Counting stops at two, which is enough to choose the record form; first keeps the index of
    // the earliest change.
    for (std::size_t i = 0; i < count && differences < 2; ++i) {
        if ((states[i] & 3) != state->alarms[i]) {
            if (differences++ == 0) first = i;
        }
    }
    if (differences == 0) return false;
    if (differences == 1) {
        const u8 x = state->alarms[first] ^ (states[first] & 3);
        encodeRecord(e, UhhAlarmChange{x, time, static_cast<u32>(first)});
        state->alarms[first] = states[first] & 3;
        return true;
    }
    std::vector<u8> xors(state->alarms.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        xors[i] = state->alarms[i] ^ (states[i] & 3);
        state->alarms[i] = states[i] & 3;
    }
    e.begin(UHH_REC_ALM_STAT);
    e.ticks(time);
    // Whole bytes before the first change are zero: with first = 9, two zero bytes cover alarms 0
    // to 7 and packing starts at 8.
    const std::size_t k = first / 4;
    for (std::size_t i = 0; i < k; ++i) e.byte(0);
    writeCrumbs(e, std::span<const u8>(xors).subspan(4 * k));
    e.end();
    return true;
}

bool decodeAlarmStatFields(UhhReader& r, const UhhLayout& layout, f64* time, UhhGroupState* state) {
    (void)layout;
    // The number of alarms comes from the state, which must already be sized. The list is XORed
    // in, so applying the same record twice would undo it.
    return r.ticks(time) && readCrumbs(r, &state->alarms, true);
}

}  // namespace history
