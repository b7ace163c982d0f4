// Availability and alterability rules of the instrument block, in three stages: the base answer of
// the rule from the instrument's state, the Adjust permission for the adjusted flags and their
// apply/remove commands (on reads as well), and the permission a connection that is writing needs.
#include <algorithm>
#include <iterator>

#include "access/rights.h"
#include "blockgen/qv_instrument.h"
#include "rights/instrument_points.h"

namespace {

// Decides from a table whether an instrument parameter is available or alterable.
// qv_instrument_AvailAlt looks up the row covering the rule, packs the records, source and
// position within the row into an Ask, and runs the row's predicate on it. The Adjust gate and the
// writer's permission follow, and the first stage that refuses ends the call with 0. Most
// adjustment rows depend on ip_adj_state or op_adj_state in the RAM record, which one predicate,
// input_point, also changes. The lookup relies on the rows being in ascending order, which is
// checked at compile time.
enum Permission : u8 {
    PERM_NONE = 0,
    PERM_EDIT_OWN_PASSWORD = 2,
    PERM_SET_CLOCK = 5,
    PERM_ADJUST = 6,
    PERM_FULL_CONFIGURATION = PERMISSION_FULL_CONFIGURATION,
    PERM_EDIT_ACCESS = 9,
    PERM_SIGNING = 11,
    PERM_FULL_OR_EDIT_ACCESS = 0xFF,  // either 8 or 9
};

constexpr u8 kCommsSource = 2;
constexpr u8 kCommsSourceAlt = 5;
constexpr u8 kUpgradeFtp = 1;
constexpr u8 kUpgradeFtpCertificate = 3;
constexpr u8 kWideBackplane = 9;
// Also the stride of ip_selected: a module's channels always take eight entries, even in a view
// that shows only four.
constexpr u8 kChannelsPerModule = 8;
constexpr u8 kOutputsPerModule = 2;
constexpr u16 kLastRule = 620;
constexpr u8 kAi8First = 10;  // AI8-TC, AI8-MA, AI8-RT, AI8-FMA
constexpr u8 kAi8Last = 13;

// The RAM record is deliberately not const, because input_point writes the adjustment state
// through it.
struct Ask {
    qv_instrument_ram_t* ram;
    const qv_instrument_nv_t* nv;
    u8 source;
    u16 index;  // rule - first rule of its row
};

using BaseAnswer = bool (*)(const Ask&);

// One row covers the rules first to last, both included. They share a predicate, which tells them
// apart by Ask::index.
struct RuleRow {
    u16 first;
    u16 last;
    BaseAnswer base;
    u8 permission;      // needed by a connection that is writing
    bool adjust_gated;  // Adjust needed on every call
};

bool ip_state_in(const Ask& a, std::initializer_list<u8> states) {
    return std::find(states.begin(), states.end(), a.ram->ip_adj_state) != states.end();
}
bool op_state_in(const Ask& a, std::initializer_list<u8> states) {
    return std::find(states.begin(), states.end(), a.ram->op_adj_state) != states.end();
}

// Rules over every point: index = 8 (module - 1) + (channel - 1), or 2 (...) + (...) for outputs.
bool input_exists(const Ask& a) {
    // Both parts count from 0 here: rule 45 in the row starting at 36 has index 9, which is module
    // 1, channel 1, the second channel of the second module.
    return instrument_input_point_exists(a.ram, a.nv, static_cast<u8>(a.index / kChannelsPerModule),
                                         static_cast<u8>(a.index % kChannelsPerModule));
}
bool output_exists(const Ask& a) {
    // Rule 462 in the row starting at 457 has index 5, which is module 2, output 1.
    return instrument_output_point_exists(a.ram, a.nv, static_cast<u8>(a.index / kOutputsPerModule),
                                          static_cast<u8>(a.index % kOutputsPerModule));
}

// The three input-adjust views by their index 0, 1, 2: channels 1-4 of every module, channels 1-8
// of modules 1-8, channels 1-8 of modules 9-16.
bool view_has_selection(const Ask& a) {
    // Only index 2 starts at module 8, and only index 0 spans all sixteen modules. A selection on
    // a module's fifth channel therefore counts for views 1 or 2 but not for view 0.
    const u8 first_module = a.index == 2 ? 8 : 0;
    const u8 modules = a.index == 0 ? 16 : 8;
    const u8 channels = a.index == 0 ? 4 : 8;
    for (u8 m = first_module; m < first_module + modules; ++m) {
        for (u8 c = 0; c < channels; ++c) {
            if (a.ram->ip_selected[m * kChannelsPerModule + c] != 0) return true;
        }
    }
    return false;
}

// Outputs have no separate views, so the whole selection array is searched.
bool any_output_selected(const Ask& a) {
    return std::any_of(std::begin(a.ram->op_selected), std::end(a.ram->op_selected), [](u8 f) { return f != 0; });
}

bool yes(const Ask&) { return true; }

// Listing an input-adjust view begins by asking its first point: that starts the adjusted-flag
// display of a procedure not yet used.
bool input_point(const Ask& a) {
    // Only the row's first rule, 36, moves state 0 or 1 to 2; asking for another point first is
    // refused until that has happened. States above 1 are left alone, so a procedure already under
    // way is not reset. The change is made even when the first point does not exist, so the points
    // after it can still be listed.
    if (a.index == 0 && a.ram->ip_adj_state <= 1) a.ram->ip_adj_state = 2;
    return a.ram->ip_adj_state == 2 && input_exists(a);
}

// Rules that fall between rows, such as 3, 4, 10 to 29, 443 to 455 and 562 to 571, are answered 0.
// Where a row of three uses view_has_selection, its index is the view number, so those rows must
// keep exactly three rules in view order.
constexpr RuleRow kRules[] = {
    {0, 0, yes, PERM_SET_CLOCK, false},
    {1, 1, [](const Ask& a) { return a.nv->dst_enable != 0; }, PERM_FULL_CONFIGURATION, false},
    {2, 2, yes, PERM_FULL_CONFIGURATION, false},
    {5, 5, yes, PERM_FULL_CONFIGURATION, false},
    {6, 6, [](const Ask& a) { return a.ram->cfr21 == 0; }, PERM_FULL_CONFIGURATION, false},
    {7, 9, yes, PERM_FULL_CONFIGURATION, false},
    {30, 30, [](const Ask& a) { return a.source == kCommsSource || a.source == kCommsSourceAlt; },
     PERM_FULL_CONFIGURATION, false},
    {32, 32, yes, PERM_FULL_CONFIGURATION, false},
    {34, 34, [](const Ask& a) { return a.ram->upgrade == kUpgradeFtp || a.ram->upgrade == kUpgradeFtpCertificate; },
     PERM_FULL_CONFIGURATION, false},
    // Input adjustment.
    {36, 163, input_point, PERM_FULL_CONFIGURATION, true},
    {164, 291,
     [](const Ask& a) {
         // This row has the same length and point order as the one at 36, so input_exists can
         // split its index in the same way.
         return ip_state_in(a, {3, 6}) && input_exists(a);
     },
     PERM_ADJUST, false},
    {292, 293, [](const Ask& a) { return ip_state_in(a, {2}); }, PERM_ADJUST, true},
    {294, 296, [](const Ask& a) { return ip_state_in(a, {3}) && view_has_selection(a); }, PERM_ADJUST, false},
    {297, 299, [](const Ask& a) { return ip_state_in(a, {6}) && view_has_selection(a); }, PERM_ADJUST, false},
    {300, 302, [](const Ask& a) { return ip_state_in(a, {4}); }, PERM_ADJUST, false},
    {303, 305, [](const Ask& a) { return ip_state_in(a, {5}); }, PERM_ADJUST, false},
    {306, 433,
     [](const Ask& a) {
         // The row's 128 rules match ip_selected entry for entry, so the index is used directly;
         // only points chosen earlier are offered.
         return ip_state_in(a, {4, 5}) && a.ram->ip_selected[a.index] != 0;
     },
     PERM_FULL_CONFIGURATION, false},
    {434, 436, [](const Ask& a) { return ip_state_in(a, {4}); }, PERM_ADJUST, false},
    {437, 439, [](const Ask& a) { return ip_state_in(a, {5}); }, PERM_ADJUST, false},
    {440, 442,
     [](const Ask& a) {
         return ip_state_in(a, {3, 4, 5, 6});
     },
     PERM_ADJUST, false},
    {456, 456, yes, PERM_FULL_CONFIGURATION, false},
    // Output adjustment: one output at a time.
    {457, 488, [](const Ask& a) { return op_state_in(a, {2}) && output_exists(a); }, PERM_FULL_CONFIGURATION, true},
    {489, 490, [](const Ask& a) { return op_state_in(a, {2}); }, PERM_ADJUST, true},
    {491, 522,
     [](const Ask& a) {
         return op_state_in(a, {3, 6}) && output_exists(a);
     },
     PERM_ADJUST, false},
    {523, 554,
     [](const Ask& a) {
         // An output's flag is alterable only while no other output is selected. Its own entry is
         // skipped so that the selected output can still be deselected; with nothing selected,
         // every flag passes. Neither the adjustment state nor the output's existence is tested
         // here.
         for (u16 k = 0; k < std::size(a.ram->op_selected); ++k) {
             if (k != a.index && a.ram->op_selected[k] != 0) return false;
         }
         return true;
     },
     PERM_ADJUST, false},
    {555, 555, [](const Ask& a) { return op_state_in(a, {3}) && any_output_selected(a); }, PERM_ADJUST, false},
    {556, 557,
     [](const Ask& a) {
         return op_state_in(a, {4, 5});
     },
     PERM_ADJUST, false},
    {558, 558, [](const Ask& a) { return op_state_in(a, {4}); }, PERM_ADJUST, false},
    {559, 559, [](const Ask& a) { return op_state_in(a, {5}); }, PERM_ADJUST, false},
    {560, 560, [](const Ask& a) { return op_state_in(a, {6}) && any_output_selected(a); }, PERM_ADJUST, false},
    {561, 561,
     [](const Ask& a) {
         return op_state_in(a, {3, 4, 5, 6});
     },
     PERM_ADJUST, false},
    // I/O fitting, security fields, batch.
    {572, 587, yes, PERM_FULL_CONFIGURATION, false},
    {588, 596, yes, PERM_NONE, false},
    {597, 597, yes, PERM_SIGNING, false},
    {598, 598, yes, PERM_FULL_OR_EDIT_ACCESS, false},
    {599, 599, yes, PERM_EDIT_OWN_PASSWORD, false},
    {600, 600, [](const Ask& a) { return a.nv->enable_steriliser == 0; }, PERM_FULL_CONFIGURATION, false},
    {601, 601, yes, PERM_FULL_CONFIGURATION, false},
    // Subclasses offered by the modules fitted and the backplane.
    {602, 602, [](const Ask& a) { return !instrument_ai_8ch_fitted(a.ram); }, PERM_FULL_CONFIGURATION, false},
    {603, 603, [](const Ask& a) { return instrument_ai_8ch_fitted(a.ram); }, PERM_FULL_CONFIGURATION, false},
    {604, 604, [](const Ask& a) { return instrument_ai_8ch_fitted(a.ram) && a.ram->base_size >= kWideBackplane; },
     PERM_FULL_CONFIGURATION, false},
    // AI8 calibration of modules 1 to 4.
    {605, 608,
     [](const Ask& a) {
         // Tests the module actually fitted, while the point rows go by the expected one. The
         // range 10 to 13 includes the four-channel RT, which instrument_ai_8ch_fitted, used for
         // rules 602 to 604, does not count.
         return a.ram->module_fitted[a.index] >= kAi8First && a.ram->module_fitted[a.index] <= kAi8Last;
     },
     PERM_FULL_CONFIGURATION, false},
    {609, 612, [](const Ask& a) { return a.ram->cal_mod[a.index] != 0; }, PERM_FULL_CONFIGURATION, false},
    {613, 615, yes, PERM_FULL_CONFIGURATION, false},
    {616, 616, [](const Ask& a) { return a.ram->factory_comms_enabled != 0; }, PERM_FULL_CONFIGURATION, false},
    {617, kLastRule, yes, PERM_FULL_CONFIGURATION, false},
};

// Gaps between rows are allowed, but a shared rule is not: 7 to 9 followed by 30 passes, while 7
// to 9 followed by 9 to 12 fails.
constexpr bool rows_in_order() {
    for (std::size_t k = 0; k < std::size(kRules); ++k) {
        if (kRules[k].first > kRules[k].last || (k > 0 && kRules[k - 1].last >= kRules[k].first)) return false;
    }
    // Adding a rule at the end means raising kLastRule as well, or the build stops.
    return kRules[std::size(kRules) - 1].last == kLastRule;
}
static_assert(rows_in_order(), "rule rows ascend without overlap and end at the last rule");

const RuleRow* find_row(u16 rule) {
    // Finds the first row that ends at or after the rule, which is the only candidate because the
    // rows ascend.
    const auto* row =
        std::find_if(std::begin(kRules), std::end(kRules), [rule](const RuleRow& r) { return rule <= r.last; });
    // The rule may still lie in the gap before that row: 31 lands on the row for 32 and gives
    // null. Above 620 the search returns the end, so that test has to come before row->first is
    // read.
    return row != std::end(kRules) && rule >= row->first ? row : nullptr;
}

// PERM_NONE passes without asking about the connection. PERM_FULL_OR_EDIT_ACCESS is a marker of
// this table, not a real permission, so it must be resolved into its two alternatives before
// connection_write_permitted is called.
bool write_permitted(u8 connection, u8 permission) {
    if (permission == PERM_NONE) return true;
    if (permission == PERM_FULL_OR_EDIT_ACCESS) {
        return connection_write_permitted(connection, PERM_FULL_CONFIGURATION) ||
               connection_write_permitted(connection, PERM_EDIT_ACCESS);
    }
    return connection_write_permitted(connection, permission);
}

}  // namespace

u8 qv_instrument_AvailAlt(u16 rule, u8* ram, u8* nv, u8 source, u8 connection) {
    const RuleRow* row = find_row(rule);
    if (row == nullptr) return 0;
    // The index restarts at 0 in each row: rule 301 in the row 300 to 302 gives 1.
    const Ask ask{reinterpret_cast<qv_instrument_ram_t*>(ram), reinterpret_cast<const qv_instrument_nv_t*>(nv), source,
                  static_cast<u16>(rule - row->first)};
    if (!row->base(ask)) return 0;
    // A gated row needs both permissions from a writer: for rules 36 to 163 that is Adjust here
    // and full configuration in the next step.
    if (row->adjust_gated && !require_permission(connection, PERM_ADJUST)) return 0;
    return write_permitted(connection, row->permission) ? 1 : 0;
}
