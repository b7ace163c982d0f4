#pragma once
// State the user layer's files share: the AR table, the event word and the confirmation bytes.
#include <atomic>

#include "profinet/pnd.h"
#include "profinet_io/dua.h"

namespace dua_detail {

extern DuaAr g_ars[2];
extern std::atomic<u32> gwEvent;
extern std::atomic<u8> gbyNewInputsInd;
extern std::atomic<u8> g_waitByte;    // plug and pull: 1 waiting, 0 done, 2 failed
extern std::atomic<u8> g_completion;  // cyclic calls: 0 waiting, 1 done
extern std::atomic<u8> g_inputApduStatus;
extern u32 g_logicalDevice;
extern const PndCallbacks g_callbacks;

// Waits in 10 ms steps until the flag leaves `waiting`; false after a second.
bool waitWhile(std::atomic<u8>& flag, u8 waiting);
void copyEntry(DuaEntry& to, const DuaEntry& from);
void clearArs();

}  // namespace dua_detail
