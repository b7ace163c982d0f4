// The copy between the stack's 16-bit words and the mapped parameters, as connection 6 (the
// EtherNet/IP slot, on which nobody logs in).
#include "access/connection.h"
#include "blockgen/EthernetIP.h"
#include "ethernetip/ethernetip.h"
#include "model/data_types.h"
#include "model/instances.h"
#include "model/resolve.h"
#include "slave/register_map.h"

namespace {

// Moves up to 50 words between a message buffer and the parameters named in the block's stored
// references. Direction 0 writes buffer words to the input parameters; any other direction reads
// the output parameters into the buffer, with a copy of the values kept in the block's RAM. Word i
// belongs to reference i, so an unmapped word is skipped without shifting the rest.
constexpr u16 kMaxWords = 50;

// Server words travel big-endian; the originator modes keep the target's (little-endian) order.
u16 load_word(const u8* p, bool server) { return server ? load_be<u16>(p) : load_le<u16>(p); }
void store_word(u8* p, u16 v, bool server) {
    if (server)
        store_be<u16>(p, v);
    else
        store_le<u16>(p, v);
}

// An empty or unresolvable reference counts as unmapped, and so do string and CISP parameters,
// which the scaled integer calls below must not be given.
bool mapped(CISP ref) {
    ResolvedParam p;
    if (ref == CISP_NONE || !resolve_cisp(ref, &p)) return false;
    const u8 type = p.desc->type();
    return type != PT_STRING && type != PT_CISP;
}

}  // namespace

void EthernetIP_update_cache(u8 direction, u8* buffer, u16 count) {
    auto* ram = reinterpret_cast<EthernetIP_ram_t*>(exe_get_RAM_data(make_block_key(EthernetIP_CLASS_ID, 0)));
    auto* nv = reinterpret_cast<EthernetIP_nv_t*>(exe_get_nv_data(make_block_key(EthernetIP_CLASS_ID, 0)));
    if (ram == nullptr || nv == nullptr || buffer == nullptr) return;
    const bool server = eips_is_server_mode();
    for (u16 i = 0; i < count && i < kMaxWords; ++i) {
        u8* word = buffer + 2 * i;
        u16 value = 0;
        if (direction == 0) {
            const CISP ref = nv->input_ref[i];
            if (!mapped(ref)) continue;
            set_scaled_integer_pa_value(ref, load_word(word, server), CONNECTION_SLOT_EIP);
            // Read back after the write, so input_value shows what the parameter now holds, even
            // where that differs from the word received.
            if (get_scaled_integer_pa_value(ref, CONNECTION_SLOT_EIP, &value) == MB_OK)
                ram->input_value[i] = static_cast<i16>(value);
        } else {
            const CISP ref = nv->output_ref[i];
            // A failed read leaves the buffer word as it was.
            if (!mapped(ref) || get_scaled_integer_pa_value(ref, CONNECTION_SLOT_EIP, &value) != MB_OK) continue;
            ram->output_value[i] = static_cast<i16>(value);
            store_word(word, value, server);
        }
    }
}
