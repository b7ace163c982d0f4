// The web data cache: one history navigator per session slot, the group's header and the chunks a
// browser has paged through. Every history call is bounded by the client's receive time-out; a
// client whose connection is lost is closed at once, so the slot's next initialise connects anew.
#include <algorithm>
#include <cmath>
#include <new>

#include "kernel/kernel.h"
#include "qv_web/web_history.h"

using namespace history;

namespace {

constexpr char kHistoryHost[] = "127.0.0.1";
constexpr int kAllFilter = 0x7FFFFFFF;

WebDataCache g_caches[kWebSessionSlots];

void dropDeadNavigator(WebDataCache* cache) {
    if (cache->navigator != nullptr && GetUhhErrorCond(cache->navigator) == 0) {
        KillUhhNav(cache->navigator);
        cache->navigator = nullptr;
    }
}

// Any of the three markers of a discontinuity in the sample's first point ends the chunk there.
bool endMarker(const DrawValue& v) { return v.timeSegmentJump || v.timeSegmentStep || v.modeChange; }

// Starts reading the next older chunk's samples from the cache's cursor (the latest when it is
// 0.0); false when no read was started.
bool beginFill(WebDataCache* cache) {
    if (cache->navigator == nullptr) return false;
    const f64 interval = cache->interval;
    cache->readingLatest = cache->cursor == 0.0 ? 1 : 0;
    if (cache->readingLatest == 0) cache->cursor -= kWebChunkSamples * interval;
    const int status = startWebDraw(cache->navigator, kWebChunkSamples, interval, cache->readingLatest != 0, kAllFilter,
                                    cache->cursor);
    dropDeadNavigator(cache);
    return status == 0 && cache->navigator != nullptr;
}

// The samples of a finished read into the chunk; false when none came.
bool fill(WebDataCache* cache, WebChunk* chunk, const DrawData* draw) {
    const f64 interval = cache->interval;
    const bool latest = cache->readingLatest != 0;
    const int points = std::min(draw->points, kWebChunkPoints);
    const int samples = std::min(draw->samples, kWebChunkSamples);
    if (samples > 0) {
        chunk->points = static_cast<u8>(points);
        // A read from a given time labels its first sample with the whole interval its start falls
        // in, though its value is the one in force at the cursor, which need not lie on that grid
        // (files that began off it): the page is labelled at the cursor and stays there, so the next
        // older page begins one interval before this one's last sample (neither repeated nor skipped).
        const f64 end = latest ? draw->ptimes[0] : cache->cursor;
        chunk->etime = draw->rtimes[0] + (end - draw->ptimes[0]);
        cache->cursor = end;
        for (int s = 0; s < samples; ++s) {
            const auto row = static_cast<std::size_t>(s) * static_cast<std::size_t>(draw->points);
            for (int p = 0; p < points; ++p)
                chunk->values[s * kWebChunkPoints + p] = static_cast<f32>(draw->values[row + p].value);
            chunk->samples = static_cast<u8>(s + 1);
            const bool marked = points > 0 && endMarker(draw->values[row]);
            const bool stepped = s > 0 && std::fabs(draw->ptimes[s] - draw->ptimes[s - 1]) > interval;
            if (marked || stepped) {
                chunk->end = 1;
                break;
            }
        }
    }
    chunk->stime = chunk->etime - kWebChunkSamples * interval;
    return chunk->samples > 0;
}

// The started read's samples in a new chunk; null when none came.
WebChunk* finishChunk(WebDataCache* cache) {
    if (cache->navigator == nullptr) return nullptr;
    DrawData* draw = AllocDrawData(0, 0);
    const int status = finishWebDraw(cache->navigator, draw);
    dropDeadNavigator(cache);
    auto* chunk = new (std::nothrow) WebChunk;
    if (chunk != nullptr) {
        chunk->etime = chunk->stime = 0.0;
        chunk->samples = chunk->points = chunk->end = 0;
        chunk->older = chunk->newer = nullptr;
        if (status != 0 || !fill(cache, chunk, draw)) {
            delete chunk;
            chunk = nullptr;
        }
    }
    KillDrawData(draw);
    return chunk;
}

WebChunk* createChunk(WebDataCache* cache) { return beginFill(cache) ? finishChunk(cache) : nullptr; }

bool appendable(const WebDataCache* cache) {
    const WebChunk* current = cache->chunk;
    return current != nullptr && current->end == 0 && current->older == nullptr;
}

void link(WebDataCache* cache, WebChunk* older) {
    if (older == nullptr) return;
    older->newer = cache->chunk;
    cache->chunk->older = older;
}

// The next older chunk asked for with the last page: its read, started then, is finished and the
// attempt counted, as if it had been made with the reply.
void readPendingChunk(WebDataCache* cache) {
    if (cache->prefetchPending == kWebNoRead) return;
    const bool started = cache->prefetchPending == kWebReadStarted;
    cache->prefetchPending = kWebNoRead;
    WebChunk* older = started ? finishChunk(cache) : nullptr;
    if (!appendable(cache)) {
        delete older;
        return;
    }
    ++cache->chunksAdded;
    link(cache, older);
}

// Everything the cache holds but its navigator.
void releaseResults(WebDataCache* cache) {
    readPendingChunk(cache);  // the navigator answers the read started before anything else
    WebChunk* chunk = cache->chunk;
    while (chunk != nullptr && chunk->newer != nullptr) chunk = chunk->newer;
    while (chunk != nullptr) {
        WebChunk* older = chunk->older;
        delete chunk;
        chunk = older;
    }
    cache->chunk = nullptr;
    if (cache->header != nullptr) KillHeaderData(cache->header);
    cache->header = nullptr;
    if (cache->messages != nullptr) KillMessageData(cache->messages);
    cache->messages = nullptr;
}

}  // namespace

void qv_web::release_history_cache(WebDataCache* cache) {
    releaseResults(cache);
    KillUhhNav(cache->navigator);
    cache->navigator = nullptr;
}

HeaderData* WebServer_data_cache_initialise(WebDataCache* cache, int group, int intervalMs, bool messagesOnly) {
    releaseResults(cache);
    cache->initialised = 1;
    cache->interval = std::max(intervalMs, kWebMinimumIntervalMs);
    cache->group = group;
    cache->cursor = 0.0;
    cache->chunksAdded = 0;
    std::fill(std::begin(cache->mapping), std::end(cache->mapping), static_cast<i16>(-1));
    // The slot's navigator, when its connection still serves, is set up afresh below rather than
    // made again: a new one costs a connection, a server task and its own round trips, all while
    // the web task serves nobody else. Everything the view needs is asked for anew either way.
    dropDeadNavigator(cache);
    const bool kept = cache->navigator != nullptr;
    if (!kept) cache->navigator = GetNewUhhNav(kHistoryHost);
    dropDeadNavigator(cache);
    if (cache->navigator == nullptr || messagesOnly) return cache->header;
    cache->header = AllocHeaderData();
    // A header that could not be read stays empty: no point, so nothing is shown of it.
    const u32 asked = tickGet();
    const int read = GetHeaderData(cache->navigator, group, kWebChunkPoints, cache->header, 0, cache->interval);
    dropDeadNavigator(cache);
    // A kept connection that failed at once was closed by the server meanwhile (a restart of it):
    // it is made once more. One that ran into the time-out is not, so a stuck server costs one.
    const bool failedAtOnce = tickGet() - asked < static_cast<u32>(sysClkRateGet());
    if (read != 0 && kept && cache->navigator == nullptr && failedAtOnce) {
        KillHeaderData(cache->header);
        cache->header = nullptr;
        return WebServer_data_cache_initialise(cache, group, intervalMs, messagesOnly);
    }
    cache->chunk = createChunk(cache);
    return cache->header;
}

WebChunk* WebServer_data_cache_get_next_chunk(WebDataCache* cache) {
    WebChunk* chunk = cache->chunk;
    if (chunk != nullptr && chunk->older != nullptr && chunk->end == 0) cache->chunk = chunk->older;
    return cache->chunk;
}

WebChunk* WebServer_data_cache_get_prev_chunk(WebDataCache* cache) {
    if (cache->chunk != nullptr && cache->chunk->newer != nullptr) cache->chunk = cache->chunk->newer;
    return cache->chunk;
}

void WebServer_data_cache_create_next_chunk(WebDataCache* cache) {
    if (cache->prefetchPending != kWebNoRead) return readPendingChunk(cache);
    if (!appendable(cache)) return;
    if (++cache->chunksAdded >= kWebChunkAttempts) return;
    link(cache, createChunk(cache));
}

MessageData* WebServer_data_cache_get_messages(WebDataCache* cache, int n) {
    readPendingChunk(cache);  // the navigator answers the read started before anything else
    if (cache->messages != nullptr) KillMessageData(cache->messages);
    cache->messages = nullptr;
    if (cache->navigator == nullptr) return nullptr;
    cache->messages = AllocMessageData(n, n);
    if (GetMessageData(cache->navigator, cache->messages, cache->group, nullptr, true, 0.0) != 0)
        cache->messages->messageCount = 0;
    dropDeadNavigator(cache);
    // Reading messages reopens the navigator on the group's messages; a history view in progress
    // opens it on the samples again, or its next page would be read from the messages' position.
    if (cache->header != nullptr && cache->navigator != nullptr) {
        HeaderData* again = AllocHeaderData();
        GetHeaderData(cache->navigator, cache->group, kWebChunkPoints, again, 0, cache->interval);
        KillHeaderData(again);
        dropDeadNavigator(cache);
    }
    return cache->messages;
}

void qv_web::request_next_chunk(WebDataCache* cache) {
    // The history server reads while the reply is built and written; the read is finished after.
    const bool wanted = appendable(cache) && cache->chunksAdded + 1 < kWebChunkAttempts;
    cache->prefetchPending = wanted && beginFill(cache) ? kWebReadStarted : kWebReadAsked;
}

void qv_web::run_pending_chunk_reads() {
    for (auto& cache : g_caches) readPendingChunk(&cache);
}

WebDataCache* Web_get_session_history(WebSession* session) {
    WebSession* table = qv_web::session_table();
    if (session == nullptr || session < table || session >= table + kWebSessionSlots) return nullptr;
    WebDataCache* cache = &g_caches[session - table];
    // A request of the same slot that came before the web task's round ended sees the cache as if
    // the read had been made with the reply.
    readPendingChunk(cache);
    return cache;
}

void qv_web::reset_history_caches() {
    for (auto& cache : g_caches) {
        qv_web::release_history_cache(&cache);
        cache = WebDataCache{};
    }
}
