// The class-wide side of the device tasks: creation, lookup and queuing.
#include <cstdio>

#include "kernel/task_table.h"
#include "master/mc_device.h"
#include "shell/console_out.h"

u8 mc_deviceRunnable::s_priority = static_cast<u8>(task_table::kModbusMasterDevice.priority);
u16 mc_deviceRunnable::s_stack = static_cast<u16>(task_table::kModbusMasterDevice.stackSize);
// 502 is the standard Modbus/TCP port. open reads it for each connection, so a change leaves
// existing connections alone.
std::atomic<u16> mc_deviceRunnable::s_port{502};
std::atomic<u16> mc_deviceRunnable::m_numberOfDevices{0};
// A filled slot keeps its device: lowering the number of devices disables the surplus but deletes
// nothing, so pointers already handed out stay valid.
mc_deviceRunnable* mc_deviceRunnable::m_devices[kMaxDevices] = {};
mc_deviceRunnable* mc_deviceRunnable::m_unregisteredDevice = nullptr;

// Built on first use and never destroyed, so device tasks still running at exit do not lose it.
mc_socketPool& mc_deviceRunnable::pool() {
    static mc_socketPool* const pool = new mc_socketPool();
    return *pool;
}

// The first call also starts the unregistered device, whatever n is. Going from 8 devices to 5
// disables slots 5 to 7; going up again finds them filled and creates none anew.
void mc_deviceRunnable::setNumberOfDevices(u16 n) {
    if (m_unregisteredDevice == nullptr) {
        m_unregisteredDevice = new mc_deviceRunnable(-1);
        m_unregisteredDevice->setEnable(true);
        m_unregisteredDevice->task_ =
            new OSTask(task_table::kModbusMasterUnregistered.name, s_priority, 0, s_stack, m_unregisteredDevice);
        m_unregisteredDevice->task_->start();
    }
    if (n > kMaxDevices) n = kMaxDevices;
    if (n == m_numberOfDevices.load()) return;
    for (u16 i = 0; i < n; ++i) {
        if (m_devices[i] != nullptr) continue;
        char name[8];
        std::snprintf(name, sizeof name, task_table::kModbusMasterDevice.name, i);
        auto* device = new mc_deviceRunnable(static_cast<i16>(i));
        device->task_ = new OSTask(name, s_priority, 0, s_stack, device);
        m_devices[i] = device;
        device->task_->start();
    }
    // Stored after the slots are filled, because getDevice and add take any index below the count
    // as a valid device.
    m_numberOfDevices.store(n);
    for (u16 i = n; i < kMaxDevices; ++i) {
        if (m_devices[i] != nullptr) m_devices[i]->setEnable(false);
    }
}

mc_deviceRunnable* mc_deviceRunnable::getDevice(u16 n) {
    if (n < m_numberOfDevices.load()) return m_devices[n];
    shell::consolePrintf("mc_deviceRunnable::getDevice - Sanity Check Failed\r\n");
    return nullptr;
}

// A device number out of range is reported through the item's own status, since the caller gets no
// return value.
void mc_deviceRunnable::add(u8 device, mc_data* item, ENUM_MCUpdateIntervals interval) {
    if (item == nullptr) return;
    if (device >= m_numberOfDevices.load()) {
        item->setStatus(MC_BAD_GATEWAY);
        return;
    }
    m_devices[device]->add(item, interval);
}

// The item goes to the unregistered device's acyclic list, after its time-out and unit address
// have been set on that device. Before the first setNumberOfDevices there is no such device and
// the item is marked MC_BAD_GATEWAY.
void mc_deviceRunnable::add(mc_data* item, u32 timeoutMs, u16) {
    if (item == nullptr) return;
    if (m_unregisteredDevice == nullptr) {
        item->setStatus(MC_BAD_GATEWAY);
        return;
    }
    m_unregisteredDevice->setSocketTimeout(timeoutMs);
    m_unregisteredDevice->setModbusAddress(item->getModbusAddress());
    m_unregisteredDevice->add(item, MC_ACYCLIC);
}
