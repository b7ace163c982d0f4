// The Ethernet port's wire: the frames that arrive at the host interface, read from a packet
// socket by a task of their own and delivered to the controller's receive ring.
#include <memory>

#include "ethernet_rx.h"
#include "hw/sim_board.h"
#include "kernel/task_table.h"
#include "net/packet_socket.h"

namespace hw {
namespace {

// The task owns the socket: the stop deletes the task, whose unwind closes it.
void carryFrames(std::intptr_t socket) {
    const std::unique_ptr<net::PacketSocket> wire(reinterpret_cast<net::PacketSocket*>(socket));
    net::SocketWait wait;
    std::uint8_t frame[EthernetRx::kMaxFrame];
    for (;;) {
        // Longer frames (the host merges received segments) are cut: the receive path reads headers.
        const std::size_t length = wire->receive(wait, frame, sizeof frame);
        // A full ring loses the frame, as the controller does. The wire then waits a tick, so that
        // a flood the receive path cannot keep up with (protection throttles it) costs no more than
        // a frame a tick here: the host drops what its socket buffer cannot hold.
        if (!ethernetDeliver(frame, length)) taskDelay(1);
    }
}

}  // namespace

bool ethernetWireAttach(const std::string& interface, std::string* why) {
    auto wire = std::make_unique<net::PacketSocket>();
    if (!wire->open(interface, net::kEveryEtherType, why)) return false;
    if (taskSpawn(task_table::kEthernetWire, carryFrames, reinterpret_cast<std::intptr_t>(wire.get())) == ERROR) {
        *why = "the task that reads " + interface + " does not start";
        return false;
    }
    wire.release();
    return true;
}

}  // namespace hw
