// What the stack calls back: DCP requests, ARs, records, alarms and the confirmations.
#include <cstring>

#include "base/be.h"
#include "dua_internal.h"
#include "profinet_io/profinet_io.h"

using namespace dua_detail;

namespace {

constexpr u16 kIm0Index = 0xAFF0;
constexpr u8 kErrorNone = 0;
constexpr u8 kErrorNoResult = 0xA2;
constexpr u8 kErrorRefused = 0xB0;
constexpr u8 kErrorApi = 0xB4;
constexpr u8 kErrorIm0 = 0xB6;
constexpr u32 kFactoryIp = 0xC0A86FDE;  // 192.168.111.222
constexpr u32 kFactoryMask = 0xFFFFFF00;

// The name comes with a length and no terminator, so it is copied and terminated before the text
// rules can be applied. Returns 1 when taken, 0 when refused.
u8 PND_CB_DcpDeviceNameInd(const char* name, u16 length, u8 permanent) {
    if (std::memchr(name, '\0', length) != nullptr) return 0;  // would be stored cut
    char text[241];
    const u16 n = length < sizeof text - 1 ? length : static_cast<u16>(sizeof text - 1);
    std::memcpy(text, name, n);
    text[n] = '\0';
    // A name over 240 characters was cut by the copy above; comparing the lengths refuses it
    // instead of storing its beginning.
    if (n != length || !profinet_name_acceptable(text)) return 0;
    ProfinetIO_change_device_name(text, permanent);
    return 1;
}

u8 PND_CB_DcpDeviceIpInd(u32 ip, u32 mask, u32 gateway, u8 permanent) {
    return ProfinetIO_change_network_settings(ip, mask, gateway, permanent);
}

u8 PND_CB_DcpDeviceBlinkInd() {
    ProfinetIO_blink_led();
    return 1;
}

// Both changes are passed on as permanent, the name first and then the address with gateway 0.
u8 PND_CB_DcpFactoryResetInd() {
    ProfinetIO_change_device_name("fenlodax", 1);
    ProfinetIO_change_network_settings(kFactoryIp, kFactoryMask, 0, 1);
    return 1;
}

// Claims a free AR record and hands its address to the stack as user context; the later callbacks
// for this AR find their record through that pointer.
u8 PND_CB_ArOpenedInd(const PndArInfo& info, void** userContext) {
    for (DuaAr& ar : g_ars) {
        // Must be reset for each record: a failed exchange overwrites it with the handle it found,
        // and the next comparison would then look for that handle instead of 0.
        u32 free = 0;
        if (!ar.handle.compare_exchange_strong(free, info.ar)) continue;
        ar.state.store(0);
        *userContext = &ar;
        ProfinetIO_Connection_opened(info.type, info.mac, info.name, info.nameLength, info.ip);
        return 1;
    }
    return 0;  // both records taken
}

// The block is told what the controller expects, but its result does not change the answer: the
// check is always answered with 1.
u8 PND_CB_ArCheckInd(void*, u16 slot, u16 subslot, u32 expected) {
    if (slot < DUA_SLOTS) ProfinetIO_config_mismatch(slot, subslot, expected);
    return 1;
}

// State 2 alone does not open the write records, which need record 0 in state 3.
void applicationReady(void* context, u8) {
    if (context != nullptr) static_cast<DuaAr*>(context)->state.store(2);
}

void freeAr(void* context) {
    if (context == nullptr) return;
    auto* ar = static_cast<DuaAr*>(context);
    // The state is cleared first because a zero handle makes the record claimable; in the other
    // order this store could overwrite the state of an AR that had just taken the record.
    ar->state.store(0);
    ar->handle.store(0);
}

// Frees the record without telling the block, which hears of an ended connection from the closed
// indication below.
void PND_CB_ReleaseInd(void* context) { freeAr(context); }

void PND_CB_ArClosedInd(void* context) {
    freeAr(context);
    ProfinetIO_Connection_closed();
}

void PND_CB_Ctrl_Alarm_Ind(u16 slot, u16 subslot) {
    if (DuaValidateIndexes(slot, subslot)) ProfinetIO_Alarm_ack_recieved(slot, subslot);
}

void cyclicDone(void*) { g_completion.store(1); }

void PND_CB_Get_Input_Cnf_Pos(void*, u16 slot, u16 subslot, const u8* data, u16 length, u8 iops) {
    // For an entry that does not exist the data is dropped, yet completion is still flagged, so
    // code waiting on g_completion is not left hanging.
    if (DuaValidateIndexes(slot, subslot)) ProfinetIO_user_write_processing(slot, subslot, length, data, iops);
    g_completion.store(1);
}

void PND_CB_Get_Input_Apdu_Cnf_Pos(void*, u8 status) {
    // Stored before the completion flag, so whoever sees the flag set also finds the status that
    // belongs to it.
    g_inputApduStatus.store(status);
    g_completion.store(1);
}

void PND_CB_NewInputInd() { gbyNewInputsInd.store(1); }
// Confirms plugs and pulls alike: 0 in g_waitByte means done, 2 means refused.
void plugDone(u8 positive) { g_waitByte.store(positive != 0 ? 0 : 2); }

// LLDP answers come from the stack's store; its ports count from 0.
constexpr u16 kMauType100BaseTxFd = 16;

u16 PND_CB_Get_ChassiId(char* out, u16 capacity) { return lldpReadInternal_getChassiId(out, capacity); }

u8 PND_CB_Get_Port_Data(u16 port, PndPortData* out) {
    // The stack's port 1 is the store's port 0. Port 0 is refused first, as subtracting 1 would
    // wrap it to 65535.
    if (port == 0 || out == nullptr || !lldpReadInternal_getPortData(static_cast<u16>(port - 1), &out->lldp)) return 0;
    out->mauType = kMauType100BaseTxFd;
    out->rtClass3Status = 0;
    out->mediaType = 1;
    out->linkState = 1;
    return 1;
}

u8 PND_CB_Get_Peer_Data(u16 port, u16 peer, LldpPeerData* out) {
    // Peers count from 0 in both numberings, so only the port is shifted; a port with two peers
    // answers for peers 0 and 1.
    if (port == 0 || peer >= lldpReadInternal_getPortNbPeers(static_cast<u16>(port - 1))) return 0;
    return lldpReadInternal_getPeerData(static_cast<u16>(port - 1), peer, out) ? 1 : 0;
}

// Picks the record indexes that a read answers with a value. For 0xE00A the base is 0xE000 and the
// low byte 0x0A, so it is served; 0x8014 has a served base, but its low byte lies just past 0x13.
bool servedReadIndex(u16 index) {
    // Listed on their own because their base, 0xF800, is not among the four below.
    if (index == 0xF80C || index == 0xF831) return true;
    const u16 base = index & 0xFF00;
    if (base != 0x8000 && base != 0xC000 && base != 0xE000 && base != 0xF000) return false;
    const u16 low = index & 0x00FF;
    return low == 0x0A || low == 0x0B || low == 0x0C || (low >= 0x10 && low <= 0x13);
}

}  // namespace

// The conditions run from cheap to effective: the block's write comes last, so it sees the data
// only once the entry exists and AR record 0 is in state 3. A record write brings no provider
// status, hence the fixed good one.
void DuaUserWriteProcessing(void*, u32 api, u16 index, u16 slot, u16 subslot, u16 length, const u8* data, u8* error,
                            u8* add1, u8* add2) {
    // Without all three places for the result nothing can be reported, so nothing is done either.
    if (error == nullptr || add1 == nullptr || add2 == nullptr) return;
    *add1 = 0;
    *add2 = 0;
    if (api != 0) {
        *error = kErrorApi;
    } else if (index == kIm0Index) {
        *error = kErrorIm0;
    } else if (data != nullptr && DuaValidateIndexes(slot, subslot) && DuaGetConnectionStatus(0) == 3 &&
               ProfinetIO_user_write_processing(slot, subslot, length, data, DUA_IOPS_GOOD) != 0) {
        *error = kErrorNone;
    } else {
        *error = kErrorRefused;
    }
}

// On entry *length is the room in data and must be at least 4; on success it becomes the number of
// bytes written. A refused read leaves both data and *length as they were.
void DuaUserReadProcessing(void*, u32 api, u16 index, u16 slot, u16 subslot, u16* length, u8* data, u8* error, u8* add1,
                           u8* add2) {
    if (error == nullptr || add1 == nullptr || add2 == nullptr) return;
    *add1 = 0;
    *add2 = 0;
    if (length == nullptr || data == nullptr) {
        *error = kErrorNoResult;
        return;
    }
    f32 value = 0.0f;
    u16 n = 0;
    if (api != 1) {
        *error = kErrorApi;
    } else if (!servedReadIndex(index) || *length < 4 || !DuaValidateIndexes(slot, subslot) ||
               ProfinetIO_user_read_processing(slot, subslot, &n, &value) == 0) {
        *error = kErrorRefused;
    } else {
        // The value goes out as a big-endian single whatever length the block reported in n: 1.0
        // becomes 3F 80 00 00.
        store_be(data, std::bit_cast<u32>(value));
        *length = 4;
        *error = kErrorNone;
    }
}

namespace dua_detail {

// Designated initializers must follow the order in which PndCallbacks declares its members, so a
// new callback goes at its declared position. Plug and pull share one handler.
const PndCallbacks g_callbacks{
    .dcp_device_name = PND_CB_DcpDeviceNameInd,
    .dcp_device_ip = PND_CB_DcpDeviceIpInd,
    .dcp_blink = PND_CB_DcpDeviceBlinkInd,
    .dcp_factory_reset = PND_CB_DcpFactoryResetInd,
    .ar_opened = PND_CB_ArOpenedInd,
    .ar_check = PND_CB_ArCheckInd,
    .application_ready_cnf = applicationReady,
    .release_ind = PND_CB_ReleaseInd,
    .ar_closed_ind = PND_CB_ArClosedInd,
    .write_ind = DuaUserWriteProcessing,
    .read_ind = DuaUserReadProcessing,
    .ctrl_alarm_ind = PND_CB_Ctrl_Alarm_Ind,
    .cyclic_cnf = cyclicDone,
    .get_input_cnf = PND_CB_Get_Input_Cnf_Pos,
    .get_input_apdu_cnf = PND_CB_Get_Input_Apdu_Cnf_Pos,
    .new_input_ind = PND_CB_NewInputInd,
    .plug_cnf = plugDone,
    .pull_cnf = plugDone,
    .get_chassis_id = PND_CB_Get_ChassiId,
    .get_port_data = PND_CB_Get_Port_Data,
    .get_peer_data = PND_CB_Get_Peer_Data,
};

}  // namespace dua_detail
