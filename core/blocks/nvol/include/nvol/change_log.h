#pragma once
// The stored values a request changed, as they were before it: what a refusal puts back. A peer
// told that its write was refused (its commit never reached the host's disk) believes the old
// value stands, so the value it changed must stand again, in the mirror, in the stored memories
// and, through them, after any restart.
#include <vector>

#include "base/types.h"

namespace nvol {

class ChangeLog {
public:
    // While one lives, every stored change made on its task is noted in the log (the last one
    // begun on the task, when they nest).
    class Recording {
    public:
        explicit Recording(ChangeLog* log);
        ~Recording();
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        ChangeLog* outer_;
    };

    bool empty() const { return values_.empty() && requests_.empty(); }
    void clear();
    // Newest first, each value the log holds whose bytes still are as the request left them is
    // written back as it was, through the writers and so into the stored memories; a value another
    // writer has changed since keeps that writer's. Requests left for task nvol are undone by
    // their own hands. The log is empty afterwards.
    void undo();

    // The writers' notes on the recording task: a mirror value's bytes before and after a change,
    // and the hand that undoes a request left for task nvol (the process byte).
    static void noteValue(u8* dest, const u8* before, const u8* after, u8 size, u8 source);
    static void noteRequest(void (*undo)(u32 argument), u32 argument);

private:
    struct Value {
        u8* dest;
        u8 source;
        std::vector<u8> before;
        std::vector<u8> after;
    };
    struct Request {
        void (*undo)(u32 argument);
        u32 argument;
    };
    std::vector<Value> values_;
    std::vector<Request> requests_;
};

// The answer a writer that waits for its commit gives its peer. True once the writes are on the
// host's disk (wait_for_commit). Otherwise, with no commit under way, true still when a sync after
// the ticket has put them there meanwhile; else the log is undone before any further sync can
// keep them, and the answer is false: the refusal is true.
bool committed_or_undone(u32 ticket, int timeout_ticks, ChangeLog& log);

}  // namespace nvol
