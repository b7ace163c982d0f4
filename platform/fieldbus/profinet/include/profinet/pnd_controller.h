#pragma once
// The other side of the in-process stack: what an IO controller and a DCP client do to the device,
// and what the stack holds and has been asked (for tests and the console).
#include <string>
#include <vector>

#include "base/types.h"
#include "profinet/pnd.h"

namespace pnd_ctrl {

struct Submodule {
    u16 slot;
    u16 subslot;
    u32 moduleIdent;
    u32 submoduleIdent;
    u16 inputLength;
    u16 outputLength;
};

struct Alarm {
    u16 slot;
    u16 subslot;
    u16 usi;
    std::vector<u8> data;
};

struct ExpectedModule {
    u16 slot;
    u32 moduleIdent;
};

struct RecordResult {
    u8 error = 0;
    u8 add1 = 0;
    u8 add2 = 0;
    std::vector<u8> data;
};

// What a controller reads of a device port (its real port data record), asked through the device.
struct PortReport {
    std::string chassisId;
    bool portAnswered = false;
    PndPortData port{};
    std::vector<LldpPeerData> peers;
};

// Forgets the device, the ARs, the alarms and the call log (a new process).
void reset();
// Every stack call so far, one line each ("PND_Init", "PND_PlugSubModule 3 1", ...).
std::vector<std::string> calls();
void clear_calls();

bool device_added();
PndDeviceParams device();  // texts point into the stack's copies, valid until the next call
std::vector<Submodule> plugged();

// Opens an AR: the device's AR-opened callback, a check per expected module whose identifier
// differs from what is plugged in that slot, then application ready. 0 when the device refused it.
u32 open_ar(u8 type, const std::string& name, const u8 (&mac)[6], u32 ip, const std::vector<ExpectedModule>& expected);
void release_ar(u32 ar);
void close_ar(u32 ar);
void set_input_apdu_status(u8 status);  // the controller's provider state (bit 4: run)
// The controller's output data for a submodule; signals new inputs to the device.
void write_output(u16 slot, u16 subslot, const std::vector<u8>& data, u8 iops);
// The last data the device sent for a submodule; false when it sent none.
bool read_input(u16 slot, u16 subslot, std::vector<u8>* data, u8* iops);
std::vector<Alarm> alarms();
void clear_alarms();
RecordResult record_write(u32 ar, u32 api, u16 index, u16 slot, u16 subslot, const std::vector<u8>& data);
RecordResult record_read(u32 ar, u32 api, u16 index, u16 slot, u16 subslot);

// DCP requests as the stack hands them on; the device's answer (non-zero: accepted).
u8 dcp_set_name(const std::string& name, u8 permanent);
u8 dcp_set_ip(u32 ip, u32 mask, u32 gateway, u8 permanent);
u8 dcp_blink();
u8 dcp_factory_reset();

// Writes the real-time frames (cyclic data of every AR, alarm notifications) to a pcap file from
// now on; an empty path stops. False when the file cannot be made.
bool capture_rt(const std::string& path);

// A neighbour learnt on a port, as a switch's LLDP frame would teach it.
void lldp_learn_peer(u16 port, const std::string& chassisId, const std::string& portId, const u8 (&mac)[6], u16 ttl);
PortReport port_data_real(u16 port);

}  // namespace pnd_ctrl
