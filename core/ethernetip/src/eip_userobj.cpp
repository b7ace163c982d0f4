// The adapter's application objects: the produced and consumed assemblies, the configuration
// assembly check, and the vendor-specific objects that map Modbus registers and data words onto
// CIP attributes.
#include <cstring>
#include <initializer_list>

#include "access/connection.h"
#include "eip/cip_status.h"
#include "ethernetip/ethernetip.h"
#include "nvol/own_writes.h"

namespace {

// Holds the data behind the adapter's assemblies and answers explicit requests to three vendor
// classes. A request path is first parsed into class, instance and attribute, then goes either to
// the host's register hooks or to the static data objects. The two assemblies are static buffers
// handed out by pointer, so the I/O side works directly on them. eips_userobj_init sets the
// starting state, and replies carry their outcome in the general status.
constexpr u16 kWords = 50;
constexpr u16 kClassRegisters = 0xA2;
constexpr u16 kClassDiscreteIn = 0x70;
constexpr u16 kClassDiscreteOut = 0x71;
constexpr u16 kVendorRevision = 1;

// size counts words while data is in bytes, so 50 words take 100 bytes.
struct Assembly {
    u16 instance;
    u16 size;
    u8 data[2 * kWords];
};

// The words are kept as raw bytes and go out unchanged, so no byte order is applied here.
struct VendorData {
    u16 revision = kVendorRevision;
    u16 count = kWords;
    u8 words[2 * kWords] = {};
};

Assembly g_produced{eip::kProducedInstance, kWords, {}};
Assembly g_consumed{eip::kConsumedInstance, kWords, {}};
VendorData eips_vs_discreteInDataObj;
VendorData eips_vs_discreteOutDataObj;

// The vendor path: class, instance, then an optional attribute; each once and in this order.
struct VendorPath {
    u16 cls = 0;
    u16 instance = 0;
    u8 attribute = 0;
    bool has_instance = false, has_attribute = false;
};

// Returns false for a path that is malformed or names another class. For example 20 A2 25 00 0A 01
// 30 01 gives class 0xA2, instance 0x010A = 266 and attribute 1.
bool parse_vendor_path(const u8* path, u16 bytes, VendorPath* out) {
    // Counts the parts taken so far; each branch below asks for its own stage, which refuses
    // repeated or misplaced segments.
    int stage = 0;
    bool has_class = false;
    for (u16 at = 0; at < bytes;) {
        if (at + 2 > bytes) return false;
        const u8 seg = path[at];
        const u8 value = path[at + 1];
        at += 2;
        // Reads the 16-bit form of a segment. The byte after the segment type is then only
        // padding, and the value is in the next two bytes, low byte first.
        auto wide = [&](u16* v) {
            if (at + 2 > bytes) return false;
            *v = load_le<u16>(path + at);
            at += 2;
            return true;
        };
        if ((seg == 0x20 || seg == 0x21) && stage == 0) {
            if (seg == 0x20)
                out->cls = value;
            else if (!wide(&out->cls))
                return false;
            has_class = true;
            stage = 1;
        } else if ((seg == 0x24 || seg == 0x25) && stage == 1) {
            if (seg == 0x24)
                out->instance = value;
            else if (!wide(&out->instance))
                return false;
            out->has_instance = true;
            stage = 2;
        } else if (seg == 0x30 && stage == 2) {
            out->attribute = value;
            out->has_attribute = true;
            stage = 3;
        } else {
            return false;
        }
    }
    return has_class && out->has_instance &&
           (out->cls == kClassRegisters || out->cls == kClassDiscreteIn || out->cls == kClassDiscreteOut);
}

bool read_register(u16 reg, u16* value) {
    const auto read = ethernetip_hooks().register_read;
    return read != nullptr && read(reg, value);
}

// A scanner's Set is a write by nobody: the slot marks it writing, so every rule that asks for a
// right refuses it. Cyclic writes on the same slot stay out meanwhile (the data-cache flag). Refused
// when the slot cannot be marked rather than let through unchecked. A write that changed stored data
// is answered once it is on the host's disk, as a Modbus master's is; one the store did not take is
// answered as a failed store.
u8 write_as_nobody(u16 reg, u16 value) {
    // The slot is occupied on first use and is not released here, so later writes find it already
    // taken.
    if (!connectionSlotOccupied(CONNECTION_SLOT_EIP) && !connectionSlotOccupy(CONNECTION_SLOT_EIP)) {
        return eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    }
    // Created before the write and asked after it, so that the write falls within what it watches.
    const nvol::OwnWrites stored;
    eips_takeDataCacheLock(true);
    // Set only after the lock is taken, and cleared before it is given back, so cyclic writes do
    // not run while the slot is marked.
    connectionSetWriting(CONNECTION_SLOT_EIP, true);
    const auto write = ethernetip_hooks().register_write;
    // Reading the mark back proves that it took; if not, the short circuit keeps the hook from
    // being called.
    const bool ok = connectionGetWriting(CONNECTION_SLOT_EIP) && write != nullptr && write(reg, value);
    connectionSetWriting(CONNECTION_SLOT_EIP, false);
    eips_giveDataCacheLock();
    if (!ok) return eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    // The lock has been given back by now, so asking about the store does not hold up the cyclic
    // data.
    return stored.committed() ? eip::CIP_OK : eip::CIP_STORE_OPERATION_FAILURE;
}

// Data that does not fit is refused whole, not cut short.
void put_words(EipsCipReply& r, const u8* data, u16 bytes) {
    if (bytes > r.data_room) {
        r.general = eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
        return;
    }
    std::memcpy(r.data, data, bytes);
    r.data_len = bytes;
}

void put_word(EipsCipReply& r, u16 v) {
    u8 b[2];
    store_le<u16>(b, v);
    put_words(r, b, 2);
}

// The instance is the register number, and the attribute's value is not looked at. Past the read
// branch the service can only be 0x10, because the caller has turned others away.
void register_access(const VendorPath& p, const EipsCipRequest& req, EipsCipReply& r) {
    if (p.instance == 0) {
        r.general = eip::CIP_OBJECT_DOES_NOT_EXIST;
    } else if (req.service == 0x0E) {
        u16 value = 0;
        if (!read_register(p.instance, &value))
            r.general = eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
        else
            put_word(r, value);
    } else if (req.data_len < 2) {
        r.general = eip::CIP_NOT_ENOUGH_DATA;
    } else if (req.data_len > 2) {
        r.general = eip::CIP_TOO_MUCH_DATA;
    } else {
        r.general = write_as_nobody(p.instance, load_le<u16>(req.data));
    }
}

void data_object_get(const VendorData& d, const VendorPath& p, EipsCipReply& r) {
    // Instance 0 is the class itself and has only the revision; instance 1 holds the word count in
    // attribute 1 and the 100 data bytes in attribute 3.
    if (p.instance == 0) {
        if (p.attribute == 1)
            put_word(r, d.revision);
        else
            r.general = eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    } else if (p.instance == 1) {
        if (p.attribute == 1)
            put_word(r, d.count);
        else if (p.attribute == 3)
            put_words(r, d.words, static_cast<u16>(2 * d.count));
        else
            r.general = eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    } else {
        r.general = eip::CIP_OBJECT_DOES_NOT_EXIST;
    }
}

// Only attribute 3 of instance 1 can be set, with exactly 2 * 50 = 100 bytes. The checks run from
// path to state to length, so a wrong path is reported before a wrong length.
void discrete_out_set(const VendorPath& p, const EipsCipRequest& req, EipsCipReply& r) {
    if (p.instance == 0) {
        r.general = eip::CIP_SERVICE_NOT_SUPPORTED;
    } else if (p.instance != 1) {
        r.general = eip::CIP_OBJECT_DOES_NOT_EXIST;
    } else if (p.attribute == 1) {
        r.general = eip::CIP_NOT_SETTABLE;
    } else if (p.attribute != 3) {
        r.general = eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    } else if (eips_iomsg_outputs_active(eip::kConsumedInstance)) {
        // While a connection is driving the outputs, an explicit Set would compete with its cyclic
        // data, so it is refused.
        r.general = eip::CIP_DEVICE_STATE_CONFLICT;
    } else if (req.data_len < 2 * eips_vs_discreteOutDataObj.count) {
        r.general = eip::CIP_NOT_ENOUGH_DATA;
    } else if (req.data_len > 2 * eips_vs_discreteOutDataObj.count) {
        r.general = eip::CIP_TOO_MUCH_DATA;
    } else {
        std::memcpy(eips_vs_discreteOutDataObj.words, req.data, req.data_len);
        // Both copies are written, so a later Get and the consumed assembly show the same words.
        std::memcpy(g_consumed.data, req.data, req.data_len);
    }
}

}  // namespace

// Assigns in place, so assembly pointers handed out earlier stay valid but now see zeros.
void eips_userobj_init() {
    g_produced = Assembly{eip::kProducedInstance, kWords, {}};
    g_consumed = Assembly{eip::kConsumedInstance, kWords, {}};
    eips_vs_discreteInDataObj = VendorData{};
    eips_vs_discreteOutDataObj = VendorData{};
    eips_userobj_refresh_identity();
}

void eips_userobj_process() { eips_iomsg_outputs_valid(eip::kConsumedInstance); }

// Gives a pointer into the live buffer and its size in words, not bytes; an unknown instance gives
// null and size 0.
u8* eips_userobj_getAsmPtr(u16 instance, u16* size) {
    for (Assembly* a : {&g_produced, &g_consumed}) {
        if (a->instance == instance) {
            if (size != nullptr) *size = a->size;
            return a->data;
        }
    }
    if (size != nullptr) *size = 0;
    return nullptr;
}

u16 eips_userobj_asmGetO2TInstList(u16* list, u16 length) {
    if (list == nullptr || length == 0) return 0;
    list[0] = eip::kConsumedInstance;
    return 1;
}

u16 eips_userobj_asmGetT2OInstList(u16* list, u16 length) {
    if (list == nullptr || length == 0) return 0;
    list[0] = eip::kProducedInstance;
    return 1;
}

void eips_userobj_asmDataWrote(u16) { eips_iomsg_produce(eip::kProducedInstance); }

// Returns 0 to accept and 1 to refuse. Only the last refusal fills general and extended, so the
// caller must not rely on them after the two early ones.
int eips_userobj_cfg_asm_process(u16 instance, const u8* data, u16 size, u8* general, u16* extended) {
    if (general == nullptr || extended == nullptr) return 1;
    if (data == nullptr && size != 0) return 1;
    // An empty configuration passes for any instance, and data for the configuration instance
    // passes without being looked at.
    if (size == 0 || instance == eip::kConfigInstance) return 0;
    *general = 0x01;
    *extended = 0x0129;
    return 1;
}

// Returns -1 when the request is not answered here, and 0 when r holds the answer, including a
// refusal.
int eips_userobj_procVendSpecObject(const EipsCipRequest& req, EipsCipReply& r) {
    VendorPath p;
    if (!parse_vendor_path(req.path, req.path_bytes, &p)) return -1;
    r.general = eip::CIP_OK;
    r.data_len = 0;
    if (req.service != 0x0E && req.service != 0x10) {
        r.general = eip::CIP_SERVICE_NOT_SUPPORTED;
        return 0;
    }
    // Tested after the service, so an unsupported service is answered here even when the path has
    // no attribute. r has already been reset when this returns -1.
    if (!p.has_attribute) return -1;
    if (p.cls == kClassRegisters) {
        register_access(p, req, r);
    } else if (req.service == 0x0E) {
        data_object_get(p.cls == kClassDiscreteIn ? eips_vs_discreteInDataObj : eips_vs_discreteOutDataObj, p, r);
    } else if (p.cls == kClassDiscreteIn) {
        // Instances 0 and 1 exist but cannot be written; higher ones do not exist.
        r.general = p.instance <= 1 ? eip::CIP_SERVICE_NOT_SUPPORTED : eip::CIP_OBJECT_DOES_NOT_EXIST;
    } else {
        discrete_out_set(p, req, r);
    }
    // A refusal carries no data, whatever a handler had stored.
    if (r.general != eip::CIP_OK) r.data_len = 0;
    return 0;
}

u8* eips_userobj_get_asm(u8 direction, u8 index) {
    if (index != 0) return nullptr;
    return direction == 0 ? g_produced.data : g_consumed.data;
}
