// The web data cache: one history navigator per session slot, the group's header and the chunks a
// browser has paged through. Every history call is bounded by the client's receive time-out; a
// client whose connection is lost is closed at once, so the slot's next initialise connects anew.
#include <algorithm>
#include <cmath>
#include <new>

#include "qv_web/web_history.h"

using namespace history;

void qv_web::release_history_cache(WebDataCache* cache) {
    WebChunk* chunk = cache->chunk;
    while (chunk != nullptr && chunk->newer != nullptr) chunk = chunk->newer;
    while (chunk != nullptr) {
        WebChunk* older = chunk->older;
        delete chunk;
        chunk = older;
    }
    cache->chunk = nullptr;
    cache->prefetchPending = 0;
    if (cache->header != nullptr) KillHeaderData(cache->header);
    cache->header = nullptr;
    if (cache->messages != nullptr) KillMessageData(cache->messages);
    cache->messages = nullptr;
    KillUhhNav(cache->navigator);
    cache->navigator = nullptr;
}

namespace {

constexpr char kHistoryHost[] = "127.0.0.1";
constexpr int kAllFilter = 0x7FFFFFFF;

WebDataCache g_caches[kWebSessions];

void dropDeadNavigator(WebDataCache* cache) {
    if (cache->navigator != nullptr && GetUhhErrorCond(cache->navigator) == 0) {
        KillUhhNav(cache->navigator);
        cache->navigator = nullptr;
    }
}

// Any of the three markers of a discontinuity in the sample's first point ends the chunk there.
bool endMarker(const DrawValue& v) { return v.timeSegmentJump || v.timeSegmentStep || v.modeChange; }

// Reads the chunk's samples from the cache's cursor; false when none came.
bool fill(WebDataCache* cache, WebChunk* chunk, bool backward) {
    if (cache->navigator == nullptr) return false;
    const f64 interval = cache->interval;
    const bool latest = cache->cursor == 0.0;
    if (!latest) cache->cursor += (backward ? -1.0 : 1.0) * kWebChunkSamples * interval;
    DrawData* draw = AllocDrawData(0, 0);
    const int status = WebGetDrawData(cache->navigator, cache->group, kWebChunkSamples, kWebChunkPoints, draw, 0,
                                      interval, latest, kAllFilter, kWebChunkSamples * interval, cache->cursor);
    dropDeadNavigator(cache);
    const int points = std::min(draw->points, kWebChunkPoints);
    const int samples = std::min(draw->samples, kWebChunkSamples);
    if (status == 0 && samples > 0) {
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
    KillDrawData(draw);
    return chunk->samples > 0;
}

WebChunk* createChunk(WebDataCache* cache) {
    auto* chunk = new (std::nothrow) WebChunk;
    if (chunk == nullptr) return nullptr;
    chunk->etime = chunk->stime = 0.0;
    chunk->samples = chunk->points = chunk->end = 0;
    chunk->older = chunk->newer = nullptr;
    if (!fill(cache, chunk, true)) {
        delete chunk;
        return nullptr;
    }
    return chunk;
}

void readPendingChunk(WebDataCache* cache) {
    if (cache->prefetchPending == 0) return;
    cache->prefetchPending = 0;
    WebServer_data_cache_create_next_chunk(cache);
}

}  // namespace

HeaderData* WebServer_data_cache_initialise(WebDataCache* cache, int group, int intervalMs, bool messagesOnly) {
    qv_web::release_history_cache(cache);
    cache->initialised = 1;
    cache->interval = std::max(intervalMs, kWebMinimumIntervalMs);
    cache->group = group;
    cache->cursor = 0.0;
    cache->chunksAdded = 0;
    cache->prefetchPending = 0;
    std::fill(std::begin(cache->mapping), std::end(cache->mapping), static_cast<i16>(-1));
    cache->navigator = GetNewUhhNav(kHistoryHost);
    dropDeadNavigator(cache);
    if (cache->navigator == nullptr || messagesOnly) return cache->header;
    cache->header = AllocHeaderData();
    // A header that could not be read stays empty: no point, so nothing is shown of it.
    GetHeaderData(cache->navigator, group, kWebChunkPoints, cache->header, 0, cache->interval);
    dropDeadNavigator(cache);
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
    WebChunk* current = cache->chunk;
    if (current == nullptr || current->end != 0 || current->older != nullptr) return;
    if (++cache->chunksAdded >= kWebChunkAttempts) return;
    WebChunk* older = createChunk(cache);
    if (older == nullptr) return;
    older->newer = current;
    current->older = older;
}

MessageData* WebServer_data_cache_get_messages(WebDataCache* cache, int n) {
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

void qv_web::request_next_chunk(WebDataCache* cache) { cache->prefetchPending = 1; }

void qv_web::run_pending_chunk_reads() {
    for (auto& cache : g_caches) readPendingChunk(&cache);
}

WebDataCache* Web_get_session_history(WebSession* session) {
    WebSession* table = qv_web::session_table();
    if (session == nullptr || session < table || session >= table + kWebSessions) return nullptr;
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
