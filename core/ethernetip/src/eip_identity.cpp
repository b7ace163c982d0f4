// What the instrument says about itself: the Identity object's values and replies, ListIdentity's
// identity item, and the TCP/IP and Ethernet Link object attributes.
#include <cstring>

#include "eip/cip_status.h"
#include "ethernetip/ethernetip.h"

namespace {

// The maker's numbers: an unassigned vendor number and the generic device type.
constexpr u16 kVendor = 0xFFF0;
constexpr u16 kDeviceType = 0x002B;
constexpr u8 kRevisionMajor = 1;
constexpr u8 kRevisionMinor = 1;
constexpr u16 kProductCodeRegister = 122;
constexpr char kProductName[] = "fenlodax";
// Leaves out the terminating zero: the 8 letters give 8, which makes the identity body 15 + 8 = 23
// bytes.
constexpr u16 kNameLen = sizeof kProductName - 1;
// A CIP product name may hold at most 32 characters, so a longer one stops the build.
static_assert(kNameLen <= 32);

// Kept from the last refresh, so identity replies do not read the register themselves.
u16 g_product_code = 0;

// The identity values as Get_Attributes_All and ListIdentity carry them.
u8* identity_body(u8* p) {
    store_le<u16>(p, kVendor);
    store_le<u16>(p + 2, kDeviceType);
    store_le<u16>(p + 4, g_product_code);
    p[6] = kRevisionMajor;
    p[7] = kRevisionMinor;
    store_le<u16>(p + 8, 0);  // status word
    store_le<u32>(p + 10, eips_userobj_getSerialNumber());
    // The name goes out as a length byte followed by the characters, without a terminator.
    p[14] = kNameLen;
    std::memcpy(p + 15, kProductName, kNameLen);
    return p + 15 + kNameLen;
}
constexpr u16 kIdentityBody = 15 + kNameLen;

// Shared end of the attribute getters. len is written only on success, so callers must look at the
// status before using it.
u8 put(u8* out, u16 room, u16* len, const u8* value, u16 n) {
    if (out == nullptr || len == nullptr) return eip::CIP_NO_STORED_DATA;
    if (room < n) return eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    std::memcpy(out, value, n);
    *len = n;
    return eip::CIP_OK;
}

u8 put_u32(u8* out, u16 room, u16* len, u32 v) {
    u8 b[4];
    store_le<u32>(b, v);
    return put(out, room, len, b, 4);
}

}  // namespace

// Must run again after the register changes, or replies keep the old code. A missing hook or a
// failed read gives 0.
void eips_userobj_refresh_identity() {
    const auto read = ethernetip_hooks().register_read;
    u16 code = 0;
    g_product_code = read != nullptr && read(kProductCodeRegister, &code) ? code : 0;
}

u32 eips_userobj_getSerialNumber() {
    const u8* mac = ethernetip_hooks().mac_address != nullptr ? ethernetip_hooks().mac_address() : nullptr;
    // The last four of the six MAC bytes, first one highest: 22 33 44 55 gives 0x22334455. Without
    // a MAC the serial number is 0.
    return mac != nullptr ? load_be<u32>(mac + 2) : 0;
}

// Returns the bytes written; 0 means that the room was too small and nothing was written.
u16 eips_userobj_identity_all(u8* out, u16 room) {
    if (out == nullptr || room < kIdentityBody) return 0;
    identity_body(out);
    return kIdentityBody;
}

u16 eips_userobj_identity_name(u8* out, u16 room) {
    if (out == nullptr || room < 1 + kNameLen) return 0;
    out[0] = kNameLen;
    std::memcpy(out + 1, kProductName, kNameLen);
    return 1 + kNameLen;
}

u16 eips_userobj_list_identity(u8* out, u16 room) {
    // Item header 4, protocol version 2, socket address 16, identity body 23 and state 1 make 46
    // bytes.
    constexpr u16 kItem = 4 + 2 + 16 + kIdentityBody + 1;
    if (out == nullptr || room < kItem) return 0;
    const EthernetIPConfig& c = ethernetip_config();
    store_le<u16>(out, 0x000C);
    // The length field does not count the 4 header bytes, so it holds 42.
    store_le<u16>(out + 2, kItem - 4);
    store_le<u16>(out + 4, 1);  // encapsulation protocol version
    store_be<u16>(out + 6, 2);  // AF_INET
    // The socket address fields travel big-endian, unlike the little-endian fields around them.
    store_be<u16>(out + 8, c.encap_port);
    store_be<u32>(out + 10, eips_usersock_getOurIPAddr());
    std::memset(out + 14, 0, 8);
    // The body starts at 4 + 2 + 16 = 22 and returns its end, which is where the state byte goes.
    u8* end = identity_body(out + 22);
    *end = 0xFF;  // state
    return kItem;
}

u8 eips_usersock_getTCPObj_attr(u8 attribute, u8* out, u16 room, u16* len) {
    switch (attribute) {
        case 1: return put_u32(out, room, len, 1);
        case 2: return put_u32(out, room, len, 100);
        case 3: {
            // The value is 2 when the host reports DHCP as selected, and 0 otherwise or when the
            // hook is not set.
            const auto& h = ethernetip_hooks();
            return put_u32(out, room, len, h.dhcp_selected != nullptr && h.dhcp_selected() ? 2 : 0);
        }
        case 4: {
            static constexpr u8 kPath[] = {2, 0, 0x20, 0xF6, 0x24, 0x01};
            return put(out, room, len, kPath, sizeof kPath);
        }
        case 5: {
            // Stays zero when no hook fills it, so the attribute still answers, with zero
            // addresses.
            u32 words[3] = {};
            if (ethernetip_hooks().network_info != nullptr) ethernetip_hooks().network_info(words);
            u8 b[22] = {};  // address, mask, gateway, two name servers, empty domain name
            // The three words fill bytes 0 to 11 of the 22; the name servers and the empty domain
            // name keep their zeros.
            for (int n = 0; n < 3; ++n) store_le<u32>(b + 4 * n, words[n]);
            return put(out, room, len, b, sizeof b);
        }
        case 6: {
            static constexpr u8 kEmpty[2] = {};
            return put(out, room, len, kEmpty, sizeof kEmpty);
        }
        default: return eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    }
}

u8 eips_usersock_setTCPObj_attr(u8 attribute, const u8*, u16) {
    // The range matches the cases of the getter, so an attribute that can be read is reported as
    // not settable and others as unsupported. Adding a case there means widening it here.
    return attribute >= 1 && attribute <= 6 ? eip::CIP_NOT_SETTABLE : eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
}

u8 eips_usersock_getEthLinkObj_attr(u8 attribute, u8* out, u16 room, u16* len) {
    switch (attribute) {
        case 1: return put_u32(out, room, len, 0);
        case 2: return put_u32(out, room, len, 13);
        case 3: {
            static constexpr u8 kNoMac[6] = {};
            // Six zero bytes stand for the address when the host gives no MAC hook.
            const u8* mac = ethernetip_hooks().mac_address != nullptr ? ethernetip_hooks().mac_address() : kNoMac;
            return put(out, room, len, mac, 6);
        }
        default: return eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
    }
}

u8 eips_usersock_setEthLinkObj_attr(u8 attribute, const u8*, u16) {
    // The bounds follow the getter's three cases, as for the TCP/IP object.
    return attribute >= 1 && attribute <= 3 ? eip::CIP_NOT_SETTABLE : eip::CIP_ATTRIBUTE_NOT_SUPPORTED;
}
