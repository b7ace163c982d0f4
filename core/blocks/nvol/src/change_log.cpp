// The values a request changed, and their undoing when its commit is refused.
#include "nvol/change_log.h"

#include <cstring>

#include "nvol/nvol.h"
#include "param/rules.h"

namespace {
// The log of the request the calling task is carrying out, if any.
thread_local nvol::ChangeLog* t_recording = nullptr;
}  // namespace

nvol::ChangeLog::Recording::Recording(ChangeLog* log) : outer_(t_recording) { t_recording = log; }

nvol::ChangeLog::Recording::~Recording() { t_recording = outer_; }

void nvol::ChangeLog::clear() {
    values_.clear();
    requests_.clear();
}

void nvol::ChangeLog::noteValue(u8* dest, const u8* before, const u8* after, u8 size, u8 source) {
    if (t_recording == nullptr) return;
    t_recording->values_.push_back(Value{dest, source, {before, before + size}, {after, after + size}});
}

void nvol::ChangeLog::noteRequest(void (*undo)(u32 argument), u32 argument) {
    if (t_recording != nullptr && undo != nullptr) t_recording->requests_.push_back(Request{undo, argument});
}

void nvol::ChangeLog::undo() {
    // The undoing writes are no change of a request.
    const Recording none(nullptr);
    for (auto v = values_.rbegin(); v != values_.rend(); ++v) {
        ParamDbLock lock;
        if (std::memcmp(v->dest, v->after.data(), v->after.size()) != 0) continue;
        nvol_write_m(static_cast<u8>(v->before.size()), v->before.data(), v->dest, v->source);
    }
    for (auto r = requests_.rbegin(); r != requests_.rend(); ++r) r->undo(r->argument);
    clear();
}
