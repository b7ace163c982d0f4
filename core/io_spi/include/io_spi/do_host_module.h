#pragma once
// The 16- and 8-point digital output and relay drivers, whose outputs the host decides bit by bit.
// Eight output messages per cycle at the module's slots s0 + 16k; on the slow cycle update62_5mS
// builds the four below slot 64 and update125mS the four above, in the order they are sent, and the
// time-proportioning and valve-positioning generators tick once per message (15625 us). On/off
// demands are also written into all eight messages at each buffer exchange.
//
// Whenever a driver stops its module (lost communication, wrong type, rebuild) it writes every
// output off before the slot's Reset, so a module that answers again never resumes old outputs.
#include <array>
#include <memory>

#include "io_spi/data_areas.h"
#include "io_spi/digital_messages.h"
#include "io_spi/output_generators.h"
#include "io_spi/qio_module.h"

namespace qio {

// The private copies a digital output driver keeps of a point's shared words.
struct DoPointCopy {
    u32 mode = 0, oneShotInvert = 0, pulseTrainInvert = 0, pulseTrainPeriodUs = 0, tpoMinimumUs = 0;
    u32 vpBacklashUs = 0, vpInertiaUs = 0, vpMinimumOnUs = 0, changeCounter = 0;
    u32 onOff = 0;
    f32 tpoDemand = 0.0f, vpDemand = 0.0f;
    u32 status = QIO_DO_NOT_RUNNING;
    u8 failed = 0;
    u8 rejected = 0;
};

// Copies the configuration when its change counter moved; true when it did.
bool copyDoConfig(const QioDoPointConfigRecord& shared, DoPointCopy* copy);

template <typename Message, int Points>
class DoHostModule : public QioQ5100Module {
public:
    static constexpr int kPoints = Points;
    static constexpr int kMessages = 8;
    static constexpr u32 kTickUs = 15625;
    static constexpr u32 kRelayMinimumPulseUs = 200000;

    ~DoHostModule() override;

    void update62_5mS() override;
    std::unique_ptr<QioQ5100Module> update125mS() override;
    void updateBuffers125ms() override;

    // The exchange with the shared areas.
    void updateBuffers();
    // Builds messages first..first+3, ticking each generator once per message.
    void configureUpdateMessage(unsigned int first);
    // Every point off in every message.
    void setUpdateMessagesSafe();
    u32 getFirstSlotFast() const { return (2u * getSlot() + 1u) % 16u; }

    // What tests look at.
    u32 driverState() const { return m_driverState; }
    const Message& message(int k) const { return *m_messages[static_cast<std::size_t>(k) & 7]; }

protected:
    DoHostModule(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle);

private:
    // Whether the driver can produce the mode at the point.
    static bool supported(u32 mode, int p);
    bool sending() const;
    bool typeMatches() const;
    void setReset(bool on);
    void schedule(int first);
    void deschedule(int first);
    void enableOwn(int first, bool enable);
    void failAll();
    void operatingModeSteps();
    void noteHealth(int first);
    void writeOnOff(int p, bool on);

    u32 m_driverState = 0;
    u8 m_healthy = 1;  // the 16-point module's own health bit
    std::array<DoPointCopy, Points> m_points{};
    std::array<QioTimeProportioningOutput, Points> m_tpo{};
    std::array<QioValvePositioningOutput, Points / 2> m_vp{};
    std::array<u8, 2> m_scheduled{};
    MsgRetryCounter m_retry{1};
    std::array<u8, kMessages * 8> m_buffer{};
    std::array<std::unique_ptr<Message>, kMessages> m_messages;
};

extern template class DoHostModule<DigitalOutput16SpiScheduledMessage, 16>;
extern template class DoHostModule<DigitalOutput8SpiScheduledMessage, 8>;

}  // namespace qio

class QioQ5100Do16Module : public qio::DoHostModule<DigitalOutput16SpiScheduledMessage, 16> {
public:
    QioQ5100Do16Module(u8 slot, QioQ5100CycleEnum cycle);
};

// DO8 and RLY8.
class QioQ5100Do8Module : public qio::DoHostModule<DigitalOutput8SpiScheduledMessage, 8> {
public:
    QioQ5100Do8Module(u8 slot, QioModuleType type, QioQ5100CycleEnum cycle);
};
