// DCP requests: Identify (all or by name), Get, Set (name, IP, signal, reset to factory).
#include "profinet/dcp.h"

#include <algorithm>
#include <cstring>

#include "base/be.h"

namespace dcp {
namespace {

// Turns one received frame into at most one reply. The request is checked for length, EtherType,
// destination and type, then answered as an Identify, a Get or a Set. The reply grows in the
// caller's vector: a fixed header, then option blocks, then a last step that fills in the data
// length and pads the frame. Identify and Get read only the identity handed in, while Set asks the
// device through its callbacks and notes what was accepted in Changes for the caller to store.
// Nothing is remembered between frames.
constexpr u16 kFrameIdentifyRequest = 0xFEFE;
constexpr u16 kFrameIdentifyResponse = 0xFEFF;
constexpr u16 kFrameGetSet = 0xFEFD;
constexpr u8 kServiceGet = 3;
constexpr u8 kServiceSet = 4;
constexpr u8 kServiceIdentify = 5;
constexpr u8 kTypeRequest = 0;
constexpr u8 kTypeResponse = 1;
constexpr u8 kTypeUnsupported = 5;

constexpr u8 kOptIp = 1;
constexpr u8 kSubMac = 1;
constexpr u8 kSubIpParameter = 2;
constexpr u8 kOptDevice = 2;
constexpr u8 kSubVendor = 1;
constexpr u8 kSubName = 2;
constexpr u8 kSubDeviceId = 3;
constexpr u8 kSubRole = 4;
constexpr u8 kSubOptions = 5;
constexpr u8 kSubInstance = 7;
constexpr u8 kOptControl = 5;
constexpr u8 kSubSignal = 3;
constexpr u8 kSubResponse = 4;
constexpr u8 kSubFactoryReset = 5;
constexpr u8 kSubResetToFactory = 6;
constexpr u8 kOptAll = 0xFF;

constexpr u8 kErrNone = 0;
constexpr u8 kErrOption = 1;
constexpr u8 kErrSuboption = 2;
constexpr u8 kErrNotSet = 3;

constexpr std::size_t kEthHeader = 14;
constexpr std::size_t kDcpHeader = 10;
constexpr std::size_t kMaxFrame = 1514;  // an untagged Ethernet frame without its check sequence
constexpr u8 kIpSet = 1;                 // block info: an address is set

// Appends big-endian fields to a vector it does not own. It has no size limit of its own; handle
// compares a Get or Set reply with kMaxFrame once the blocks are in.
class Writer {
public:
    explicit Writer(std::vector<u8>* out) : out_(out) {}
    void u8v(u8 v) { out_->push_back(v); }
    void u16v(u16 v) {
        u8 b[2];
        store_be(b, v);
        out_->insert(out_->end(), b, b + 2);
    }
    void u32v(u32 v) {
        u8 b[4];
        store_be(b, v);
        out_->insert(out_->end(), b, b + 4);
    }
    void bytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const u8*>(p);
        out_->insert(out_->end(), b, b + n);
    }
    // A block: option, suboption, length, then the data; padded to an even length.
    void block(u8 option, u8 sub, const std::vector<u8>& data) {
        u8v(option);
        u8v(sub);
        u16v(static_cast<u16>(data.size()));
        bytes(data.data(), data.size());
        // The pad byte is not counted in the block's length field: 3 data bytes give length 3 but
        // take 4 + 3 + 1 = 8 bytes in the frame.
        if (data.size() % 2 != 0) u8v(0);
    }

private:
    std::vector<u8>* out_;
};

// Puts the two-byte block info in front of a value, so the block length covers both: a 6-byte MAC
// gives a block of length 8.
std::vector<u8> withInfo(u16 info, const void* data, std::size_t n) {
    std::vector<u8> v(2 + n);
    store_be(v.data(), info);
    std::copy_n(static_cast<const u8*>(data), n, v.begin() + 2);
    return v;
}

std::vector<u8> ipData(const Identity& id) {
    u8 b[12];
    store_be(b, id.ip);
    store_be(b + 4, id.mask);
    store_be(b + 8, id.gateway);
    // With no address set the block info is 0, but the twelve address bytes are still sent, so the
    // block keeps its length of 14.
    return withInfo(id.ip != 0 ? kIpSet : 0, b, sizeof b);
}

// The block answering a Get or Identify of (option, sub); empty when the device has none.
bool answerBlock(const Identity& id, u8 option, u8 sub, Writer& w) {
    if (option == kOptIp && sub == kSubMac) {
        w.block(option, sub, withInfo(0, id.mac, 6));
    } else if (option == kOptIp && sub == kSubIpParameter) {
        w.block(option, sub, ipData(id));
    } else if (option == kOptDevice && sub == kSubVendor) {
        w.block(option, sub, withInfo(0, id.typeOfStation.data(), id.typeOfStation.size()));
    } else if (option == kOptDevice && sub == kSubName) {
        w.block(option, sub, withInfo(0, id.stationName.data(), id.stationName.size()));
    } else if (option == kOptDevice && sub == kSubDeviceId) {
        u8 b[4];
        store_be(b, id.vendorId);
        store_be(b + 2, id.deviceId);
        w.block(option, sub, withInfo(0, b, 4));
    } else if (option == kOptDevice && sub == kSubRole) {
        const u8 b[2] = {0x01, 0x00};  // IO device
        w.block(option, sub, withInfo(0, b, 2));
    } else if (option == kOptDevice && sub == kSubOptions) {
        // The option/suboption pairs the device declares. Keep the list in step with the cases of
        // answerBlock and setBlock when one is added or removed.
        const u8 b[] = {kOptIp,       kSubMac,     kOptIp,     kSubIpParameter, kOptDevice,
                        kSubVendor,   kOptDevice,  kSubName,   kOptDevice,      kSubDeviceId,
                        kOptDevice,   kSubRole,    kOptDevice, kSubOptions,     kOptDevice,
                        kSubInstance, kOptControl, kSubSignal, kOptControl,     kSubResetToFactory};
        w.block(option, sub, withInfo(0, b, sizeof b));
    } else if (option == kOptDevice && sub == kSubInstance) {
        u8 b[2];
        store_be(b, id.instance);
        w.block(option, sub, withInfo(0, b, 2));
    } else {
        // Nothing has been written at this point, so the caller can put an error block in place of
        // the answer.
        return false;
    }
    return true;
}

void identifyBlocks(const Identity& id, Writer& w) {
    answerBlock(id, kOptDevice, kSubVendor, w);
    answerBlock(id, kOptDevice, kSubName, w);
    answerBlock(id, kOptDevice, kSubDeviceId, w);
    answerBlock(id, kOptDevice, kSubRole, w);
    answerBlock(id, kOptDevice, kSubOptions, w);
    answerBlock(id, kOptIp, kSubIpParameter, w);
    answerBlock(id, kOptDevice, kSubInstance, w);
}

// Walks the request's blocks; visit(option, sub, data, length) for each. False when malformed.
template <typename Visit>
bool eachBlock(const u8* p, std::size_t n, Visit visit) {
    std::size_t at = 0;
    while (at < n) {
        // A block needs its four header bytes. Checking this first also keeps the subtraction n -
        // at - 4 below from wrapping.
        if (n - at < 4) return false;
        const u8 option = p[at];
        const u8 sub = p[at + 1];
        const u16 len = load_be<u16>(p + at + 2);
        if (len > n - at - 4) return false;
        visit(option, sub, p + at + 4, len);
        // Steps over the pad byte of an odd block: length 7 advances by 4 + 7 + 1 = 12. If the
        // last block is odd and its pad is missing, at ends one past n and the loop still stops.
        at += 4 + len + (len % 2);
    }
    return true;
}

// Applies one block of a Set and returns the error code for its response block. A change is
// recorded only after the callback has accepted it, so a refusal or a missing callback leaves
// Changes as it was. Changes is shared by all blocks of the frame; a later accepted name or
// address replaces an earlier one.
u8 setBlock(u8 option, u8 sub, const u8* d, u16 len, const PndCallbacks* cb, Changes* changes) {
    if (option == kOptDevice && sub == kSubName) {
        // The first two bytes are the block qualifier, whose lowest bit asks for permanent
        // storage. The name is the rest, without a terminator, so its length is len - 2 and may be
        // 0.
        if (len < 2 || cb == nullptr || cb->dcp_device_name == nullptr) return kErrNotSet;
        const u8 permanent = load_be<u16>(d) & 1;
        const auto* name = reinterpret_cast<const char*>(d + 2);
        if (cb->dcp_device_name(name, static_cast<u16>(len - 2), permanent) == 0) return kErrNotSet;
        changes->name = true;
        changes->stationName.assign(name, len - 2u);
        return kErrNone;
    }
    if (option == kOptIp && sub == kSubIpParameter) {
        // Two qualifier bytes and three four-byte addresses: 2 + 3 * 4 = 14.
        if (len != 14 || cb == nullptr || cb->dcp_device_ip == nullptr) return kErrNotSet;
        const u8 permanent = load_be<u16>(d) & 1;
        const u32 ip = load_be<u32>(d + 2), mask = load_be<u32>(d + 6), gw = load_be<u32>(d + 10);
        if (cb->dcp_device_ip(ip, mask, gw, permanent) == 0) return kErrNotSet;
        changes->address = true;
        changes->ip = ip;
        changes->mask = mask;
        changes->gateway = gw;
        return kErrNone;
    }
    if (option == kOptControl && sub == kSubSignal) {
        return cb != nullptr && cb->dcp_blink != nullptr && cb->dcp_blink() != 0 ? kErrNone : kErrNotSet;
    }
    if (option == kOptControl && (sub == kSubResetToFactory || sub == kSubFactoryReset)) {
        if (cb == nullptr || cb->dcp_factory_reset == nullptr || cb->dcp_factory_reset() == 0) return kErrNotSet;
        changes->factoryReset = true;
        return kErrNone;
    }
    if (option == kOptControl) return kErrNone;  // start and stop of a set transaction
    // A known option with a suboption that cannot be set, such as the MAC address (1, 1), gives
    // kErrSuboption; an unknown option gives kErrOption.
    return option == kOptIp || option == kOptDevice ? kErrSuboption : kErrOption;
}

// Writes the first 26 bytes of a reply: 14 of Ethernet header, 2 of frame ID and 10 of DCP header.
// The vector must be empty, because finish finds the length field by its offset from the start.
void header(std::vector<u8>* out, const u8* requester, const Identity& id, u16 frameId, u8 service, u8 type,
            const u8* xid) {
    Writer w(out);
    w.bytes(requester, 6);
    w.bytes(id.mac, 6);
    w.u16v(kEtherType);
    w.u16v(frameId);
    w.u8v(service);
    w.u8v(type);
    // The transaction ID goes back unchanged, so the requester can match the reply to its request.
    w.bytes(xid, 4);
    w.u16v(0);
    w.u16v(0);  // data length, set once the blocks are in
}

void finish(std::vector<u8>* out) {
    // The length field lies at offset 14 + 2 + 8 = 24 and counts the blocks with their pads. It
    // must be set before the frame is padded: a single 12-byte block makes a 38-byte frame with
    // length 12, which then grows to 60.
    store_be(out->data() + kEthHeader + 2 + 8, static_cast<u16>(out->size() - kEthHeader - 2 - kDcpHeader));
    if (out->size() < 60) out->resize(60, 0);  // minimum Ethernet frame
}

bool forUs(const u8* dst, const Identity& id) {
    static constexpr u8 kMulticast[6] = {0x01, 0x0E, 0xCF, 0x00, 0x00, 0x00};
    return std::memcmp(dst, id.mac, 6) == 0 || std::memcmp(dst, kMulticast, 6) == 0;
}

}  // namespace

bool handle(const u8* frame, std::size_t length, const Identity& id, const PndCallbacks* cb, std::vector<u8>* reply,
            Changes* changes) {
    reply->clear();
    std::size_t at = 12;
    if (length < at + 2) return false;
    // The tag moves everything after the addresses by four bytes, so at becomes 16. The reply is
    // built without a tag.
    if (load_be<u16>(frame + at) == 0x8100) at += 4;  // VLAN tag
    if (length < at + 2 + 2 + kDcpHeader || load_be<u16>(frame + at) != kEtherType) return false;
    if (!forUs(frame, id)) return false;
    const u8* p = frame + at + 2;
    const u16 frameId = load_be<u16>(p);
    const u8 service = p[2];
    const u8 type = p[3];
    const u8* xid = p + 4;
    const u16 dataLength = load_be<u16>(p + 10);
    const u8* data = p + 2 + kDcpHeader;
    // The length check above keeps this subtraction from wrapping. Bytes beyond dataLength are
    // allowed, since short frames arrive padded.
    if (type != kTypeRequest || dataLength > length - (at + 2 + 2 + kDcpHeader)) return false;
    const u8* requester = frame + 6;

    if (frameId == kFrameIdentifyRequest && service == kServiceIdentify) {
        bool match = true;
        const bool ok = eachBlock(data, dataLength, [&](u8 option, u8 sub, const u8* d, u16 len) {
            if (option == kOptAll && sub == 0xFF) return;
            if (option == kOptDevice && sub == kSubName) {
                // Filters are combined: each name block must equal the station name exactly,
                // including case and length.
                match = match && std::string(reinterpret_cast<const char*>(d), len) == id.stationName;
            } else {
                match = false;  // other filters are not served
            }
        });
        // An Identify without any block would leave match true, so the empty request is turned
        // away here. A device that does not match stays silent instead of sending an error.
        if (!ok || dataLength == 0 || !match) return false;
        header(reply, requester, id, kFrameIdentifyResponse, kServiceIdentify, kTypeResponse, xid);
        Writer w(reply);
        identifyBlocks(id, w);
        finish(reply);
        return true;
    }
    if (frameId != kFrameGetSet || (service != kServiceGet && service != kServiceSet)) return false;
    if (std::memcmp(frame, id.mac, 6) != 0) return false;  // Get and Set are unicast
    header(reply, requester, id, kFrameGetSet, service, kTypeResponse, xid);
    Writer w(reply);
    bool ok;
    if (service == kServiceGet) {
        // A Get lists option/suboption pairs.
        ok = dataLength % 2 == 0;
        for (u16 n = 0; ok && n < dataLength; n += 2) {
            if (!answerBlock(id, data[n], data[n + 1], w)) {
                // An unknown pair gets an error block in its place, and the remaining pairs are
                // still answered.
                w.block(kOptControl, kSubResponse, {data[n], data[n + 1], kErrSuboption});
            }
        }
    } else {
        // Each block gets its own response, in request order, so one refused block does not stop
        // those after it.
        ok = eachBlock(data, dataLength, [&](u8 option, u8 sub, const u8* d, u16 len) {
            const u8 error = setBlock(option, sub, d, len, cb, changes);
            w.block(kOptControl, kSubResponse, {option, sub, error});
        });
    }
    // An answer that does not fit one frame could not be sent.
    if (!ok || reply->size() > kMaxFrame) {
        (*reply)[kEthHeader + 2 + 1] = kTypeUnsupported;
        // Drops the blocks and keeps the 26 header bytes; finish then writes data length 0.
        reply->resize(kEthHeader + 2 + kDcpHeader);
    }
    finish(reply);
    return true;
}

}  // namespace dcp
