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
constexpr int kWebChunkReads = 4;  // reads for one chunk, when a read meets only times no file recorded

WebDataCache g_caches[kWebSessionSlots];

void dropDeadNavigator(WebDataCache* cache) {
    if (cache->navigator != nullptr && GetUhhErrorCond(cache->navigator) == 0) {
        KillUhhNav(cache->navigator);
        cache->navigator = nullptr;
    }
}

// Starts reading the next older chunk's samples from the cache's cursor (the latest when it is
// 0.0); false when no read was started.
bool beginFill(WebDataCache* cache) {
    if (cache->navigator == nullptr) return false;
    cache->readingLatest = cache->cursor == 0.0 ? 1 : 0;
    const int status = startWebPage(cache->navigator, kWebChunkSamples, cache->interval, cache->readingLatest != 0,
                                    cache->cursor, cache->cursorAtSample != 0);
    dropDeadNavigator(cache);
    return status == 0 && cache->navigator != nullptr;
}

// The samples of a finished read into the chunk; the cursor moves to where the next older chunk
// begins. A value whose status is not Ok was not measured: it is kept as NaN, which the page
// shows as a gap.
void fill(WebDataCache* cache, WebChunk* chunk, const PageData* page) {
    const int points = std::min(page->points, kWebChunkPoints);
    const int samples = std::min(page->samples, kWebChunkSamples);
    chunk->points = static_cast<u8>(points);
    chunk->samples = static_cast<u8>(samples);
    chunk->end = page->more ? 0 : 1;
    if (samples > 0) chunk->etime = page->rtimes[0];
    for (int s = 0; s < samples; ++s) {
        const auto row = static_cast<std::size_t>(s) * static_cast<std::size_t>(page->points);
        for (int p = 0; p < points; ++p) {
            const DrawValue& v = page->values[row + static_cast<std::size_t>(p)];
            chunk->values[s * kWebChunkPoints + p] = v.status == 0 ? static_cast<f32>(v.value) : NAN;
        }
    }
    chunk->stime = chunk->etime - kWebChunkSamples * static_cast<f64>(cache->interval);
    if (page->more) {
        cache->cursor = page->next;
        cache->cursorAtSample = page->nextAtSample ? 1 : 0;
    }
}

// The started read's samples in a new chunk; null when none came. A read that met only times no
// file recorded (between two files) goes on from where it ended.
WebChunk* finishChunk(WebDataCache* cache) {
    auto* chunk = new (std::nothrow) WebChunk;
    if (chunk != nullptr) {
        chunk->etime = chunk->stime = 0.0;
        chunk->samples = chunk->points = chunk->end = 0;
        chunk->older = chunk->newer = nullptr;
    }
    for (int read = 0; read < kWebChunkReads; ++read) {
        if (read > 0 && !beginFill(cache)) break;
        if (cache->navigator == nullptr) break;
        PageData page;
        const int status = finishWebPage(cache->navigator, &page);
        dropDeadNavigator(cache);
        if (status != 0 || chunk == nullptr) break;
        fill(cache, chunk, &page);
        if (chunk->samples > 0 || chunk->end != 0) break;
    }
    if (chunk != nullptr && chunk->samples == 0) {
        delete chunk;
        chunk = nullptr;
    }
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
    cache->answered = nullptr;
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
    cache->cursorAtSample = 0;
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
