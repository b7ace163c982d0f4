// Statistics over the points of a recording group: average, minimum, maximum and the latched
// extremes. A point whose reference names nothing that exists counts as "No Data", never as
// another class's data.
#include "blockgen/qv_group.h"
#include "group/group.h"  // the point reference sources
#include "model/instances.h"
#include "virtualchan_internal.h"

using namespace vc;

namespace {

struct Point {
    f64 value;
    u8 status;
};

// The virtual channels' records lie one after the other, so a group's points index them directly.
Point point_value(u8 source, u8 channel, const VcNv* channels) {
    Point p{0.0, ST_NO_DATA};
    if (channel == 0) return p;
    if (source == POINT_VIRTUAL_CHANNEL) {
        if (channels != nullptr && channel <= virtualchan_MAX_INSTANCES) {
            const VcNv& n = channels[channel - 1];
            p = {static_cast<f32>(n.pv), n.pv_status};
        }
    } else if (source >= POINT_FIRST_MODULE && source <= POINT_LAST_MODULE) {
        f32 v = 0.0f;
        u8 s = ST_NO_DATA;
        const auto fn = hooks().io_point_value;
        if (fn != nullptr && fn(static_cast<u8>(source - POINT_FIRST_MODULE), static_cast<u8>(channel - 1), &v, &s))
            p = {v, s};
    }
    return p;
}

// Calls visit(point) for each point reference of group 1..30; false when the group has none.
template <typename Visit>
bool for_each_point(u8 group, Visit visit) {
    if (group < 1 || group > GROUP_COUNT) return false;
    const auto* nv = reinterpret_cast<const qv_group_nv_t*>(
        exe_get_nv_data(make_block_key(qv_group_CLASS_ID, static_cast<u8>(group - 1))));
    if (nv == nullptr) return false;
    const auto* channels = reinterpret_cast<const VcNv*>(exe_get_nv_data(make_block_key(virtualchan_CLASS_ID, 0)));
    bool any = false;
    for (const bei16& point : nv->point) {
        const u16 ref = static_cast<u16>(point);
        if (ref >> 8 == 0) continue;
        any = true;
        visit(point_value(static_cast<u8>(ref >> 8), static_cast<u8>(ref), channels));
    }
    return any;
}

void group_average(VcNv& nv) {
    f64 sum = 0.0;
    u32 count = 0;
    bool waitingPoint = false;
    const bool any = for_each_point(nv.group, [&](const Point& p) {
        if (p.status == ST_OK) {
            sum += p.value;
            ++count;
        } else if (waiting(p.status)) {
            waitingPoint = true;
        }
    });
    if (!any) {
        write_pv(nv, kFail, ST_NO_DATA);
    } else if (count != 0) {
        write_pv(nv, sum / count, ST_OK);
    } else {
        write_pv(nv, kFail, waitingPoint ? ST_NO_DATA : ST_ERROR);
    }
}

// Group Min/Max, and with `latch` the extremes held since the last reset.
void group_extreme(VcRam& ram, VcNv& nv, bool max, bool latch) {
    f64 c = 0.0;
    u8 cs = ST_ERROR;
    if (latch) {
        c = nv.pv;
        cs = nv.pv_status;
        if (take_reset(ram)) c = 0.0, cs = ST_NO_DATA;
    }
    const bool any = for_each_point(nv.group, [&](const Point& p) {
        if (p.status == ST_OK) {
            if (cs != ST_OK || (max ? p.value > c : p.value < c)) c = p.value;
            cs = ST_OK;
        } else if (waiting(p.status)) {
            if (cs != ST_OK) {
                cs = ST_NO_DATA;
                if (latch) c = 1.0;
            }
        } else if (latch && cs == ST_NO_DATA && c == 0.0) {
            cs = ST_ERROR;
        }
    });
    if (!any) {
        write_pv(nv, kFail, ST_NO_DATA);
    } else {
        write_pv(nv, cs == ST_OK ? c : kFail, cs);
    }
    if (latch) finish_run(ram);
}

}  // namespace

void virtualchan_group_update(VcRam& ram, VcNv& nv) {
    switch (nv.operation) {
        case OP_GROUP_AVG: group_average(nv); break;
        case OP_GROUP_MIN: group_extreme(ram, nv, false, false); break;
        case OP_GROUP_MAX: group_extreme(ram, nv, true, false); break;
        case OP_GROUP_MIN_LATCH: group_extreme(ram, nv, false, true); break;
        case OP_GROUP_MAX_LATCH: group_extreme(ram, nv, true, true); break;
        default: break;
    }
}
