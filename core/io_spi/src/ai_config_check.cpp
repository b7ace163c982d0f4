// The analogue input drivers' read-back of their chip's configuration.
#include "io_spi/ai_config_check.h"

#include "board/spi_scheduler.h"
#include "qio_state.h"

AiConfigCheck::AiConfigCheck(u8 slot, const DfcTotalConfigSpiScheduledMessage* configuration, u8 rewritten)
    : m_rewritten(rewritten) {
    for (auto& check : m_check) check = std::make_unique<DfcCheckTotalConfigSpiScheduledMessage>(slot, configuration);
}

void AiConfigCheck::schedule(bool fast, unsigned readSlot) {
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler)
        s->scheduleMessageAtEnd(readSlot, m_check[fast ? 0 : 1].get());
}

void AiConfigCheck::deschedule(bool fast, unsigned readSlot) {
    if (MessageScheduler* s = sysQuillmereSpiMessageScheduler)
        s->descheduleMessage(readSlot, m_check[fast ? 0 : 1].get());
}

void AiConfigCheck::enable(bool fast, bool on) {
    DfcCheckTotalConfigSpiScheduledMessage& check = *m_check[fast ? 0 : 1];
    check.takeExchanges();
    check.setEnable(on ? 1 : 0);
}

bool AiConfigCheck::lost(bool fast) {
    DfcCheckTotalConfigSpiScheduledMessage& check = *m_check[fast ? 0 : 1];
    // The reads and the read-back go out in one transfer: a late callback sees both or neither.
    qio::IntLockGuard lock;
    return check.takeExchanges() != 0 && !check.configurationKept(m_rewritten);
}
