// The custom message block: a Trigger sends the expanded Message to one recording group or all.
#include <cstdio>

#include "access/rights.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/qv_group.h"
#include "custom_message/message_text.h"
#include "model/instances.h"
#include "nvol/nvol.h"
#include "queues/group_message.h"
#include "strings/unicode.h"

namespace {

// Expands the stored message and queues it when Trigger is written. The sending is done in
// CustomMessage_Effects, as part of the write; CustomMessage_execute only clears the trigger bits
// on a configuration cycle.
constexpr u16 kTriggerRule = 0;
constexpr u8 kEveryGroup = 0;
constexpr u8 kTriggerBits = 0x03;

CustomMessage_nv_t* as_nv(u8* nv) { return reinterpret_cast<CustomMessage_nv_t*>(nv); }
CustomMessage_ram_t* as_ram(u8* ram) { return reinterpret_cast<CustomMessage_ram_t*>(ram); }

void send(const CustomMessage_nv_t* n) {
    char16be text[kMessageField];
    // Expanded once before the loop, so every group receives the same values.
    parseParameterMessage(text, n->message);
    const u8 group = n->group;
    if (group == kEveryGroup) {
        // Group 0 means all groups. Other numbers count from 1 while the queues count from 0, so
        // group 3 goes to queue 2; a number above the last group sends nothing.
        for (u8 g = 0; g < qv_group_MAX_INSTANCES; ++g) send_message_to_group_q(g, text);
    } else if (group <= qv_group_MAX_INSTANCES) {
        send_message_to_group_q(static_cast<u8>(group - 1), text);
    }
}

}  // namespace

void CustomMessage_execute(u8 mode, u8* ram, u8*, u8*, u8) {
    if ((mode & FBLOCK_MODE_CONFIG) != 0) as_ram(ram)->trigger = static_cast<u8>(as_ram(ram)->trigger & ~kTriggerBits);
}

void CustomMessage_cold_start(u8, u8*, u8* nv, u8 instance) {
    char text[16];
    // Counts from 1, so instance 0 starts with "Message 1".
    std::snprintf(text, sizeof text, "Message %u", static_cast<unsigned>(instance) + 1);
    char16be wide[sizeof text];
    unicode_fromAscii(wide, text);
    CustomMessage_nv_t* n = as_nv(nv);
    nvol_write_string_m(wide, n->message, std::size(n->message), 0);
    nvol_write_uint8_m(kEveryGroup, &n->group, 0);
}

u8 CustomMessage_AvailAlt(u16, u8*, u8*, u8, u8 connection) {
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

u8 CustomMessage_Effects(u16 rule, u8* ram, u8* nv, u8, u8) {
    CustomMessage_ram_t* r = as_ram(ram);
    // Writing Trigger with bit 0 clear sends nothing.
    if (rule != kTriggerRule || (r->trigger & 1u) == 0) return 1;
    send(as_nv(nv));
    // Resets the request once the message is sent, keeping the other bits.
    r->trigger = static_cast<u8>(r->trigger & ~1u);
    return 1;
}
