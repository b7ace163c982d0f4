// uhhMsg: the one entry of the history request protocol, its lock and its global target.
#include "history/uhh_msg.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "base/be.h"
#include "history/uhh_nav_mgr.h"
#include "history/uhh_skt_server.h"
#include "kernel/kernel.h"

namespace history {
namespace {

std::unique_ptr<UhhNavMgr> g_manager;

std::atomic<SEM_ID> g_lock{nullptr};

// Takes the protocol lock; false when it cannot be had (no lock can be made, or the calling task is
// being deleted), and then nothing may be touched. The lock lives as long as the kernel that made
// it: after the kernel starts again its id is unknown, and the first request makes a new one (of
// two racing to, one lock wins and the other is deleted unused).
bool takeProtocolLock(SEM_ID* held) {
    for (;;) {
        SEM_ID lock = g_lock.load();
        if (lock != nullptr) {
            if (semTake(lock, WAIT_FOREVER) == OK) {
                *held = lock;
                return true;
            }
            if (errnoGet() != S_objLib_OBJ_ID_ERROR) return false;
        }
        SEM_ID fresh = semMCreate(SEM_Q_FIFO | SEM_DELETE_SAFE);
        if (fresh == nullptr) return false;
        if (!g_lock.compare_exchange_strong(lock, fresh)) semDelete(fresh);
    }
}

UhhStatus global(const u8* req, u8* res) {
    const u8* p = req + UHH_REQ_PARAM;
    switch (req[UHH_REQ_CMD]) {
        case 1: return UhhStatus::Ok;
        case 16: store_be<u16>(res + UHH_RES_RESULT, kUhhProtocolVersion); return UhhStatus::Ok;
        case 17:
            if (!g_manager) g_manager = std::make_unique<UhhNavMgr>();
            return UhhStatus::Ok;
        case 18: return uhhStartServer(p[0], p[1], load_be<u16>(p + 2), load_be<u16>(p + 4));
        case 19: return uhhStartRefresher(p[0], load_be<u16>(p + 1), load_be<i32>(p + 3));
        default: return UhhStatus::BadCommand;
    }
}

}  // namespace

UhhNavMgr* uhhNavMgr() { return g_manager.get(); }

void uhhMsg(const u8* req, u8* res, u32 length) {
    // Only the bytes the caller has are written.
    if (length < UHH_RES_HEADER) {
        if (length > UHH_RES_STATUS) {
            std::memset(res, 0, length);
            res[UHH_RES_STATUS] = static_cast<u8>(UhhStatus::ShortBuffer);
        }
        return;
    }
    std::memset(res, 0, UHH_RES_HEADER);
    SEM_ID lock = nullptr;
    if (!takeProtocolLock(&lock)) {
        res[UHH_RES_STATUS] = static_cast<u8>(UhhStatus::NoMemory);
        return;
    }
    const u8 target = req[UHH_REQ_TARGET];
    UhhStatus st = UhhStatus::Ok;
    if (target == UHH_TARGET_NAV) {
        // A socket client reaches only its own connection's navigators.
        UhhNav* nav = g_manager ? g_manager->validateNav(load_be<u32>(req + UHH_REQ_HANDLE)) : nullptr;
        const bool own =
            nav != nullptr && (req[UHH_REQ_COM] != UHH_COM_SOCKET ||
                               (nav->kind() == UHH_COM_SOCKET && nav->owner() == load_be<u32>(req + UHH_REQ_OWNER)));
        if (own) nav->msg(req, res, length);
        semGive(lock);
        return;
    }
    if (target == UHH_TARGET_GLOBAL) {
        st = uhhLoadU24(req + UHH_REQ_LENGTH) != 0 ? UhhStatus::BadCommand : global(req, res);
    } else if (target == UHH_TARGET_MANAGER) {
        if (g_manager) {
            g_manager->msg(req, res);
            st = static_cast<UhhStatus>(res[UHH_RES_STATUS]);
        } else {
            st = UhhStatus::NotFound;
        }
    } else {
        st = UhhStatus::BadCommand;
    }
    res[UHH_RES_STATUS] = static_cast<u8>(st);
    semGive(lock);
}

void uhhReset() {
    uhhStopTasks();
    SEM_ID lock = nullptr;
    if (!takeProtocolLock(&lock)) return;
    g_manager.reset();
    semGive(lock);
}

}  // namespace history
