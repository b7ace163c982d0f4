#pragma once
// The web data cache of each session slot: a connection to the local history server, the group's
// latest history header, a chain of chunks of 100 samples each (newest first) and the last message
// result, so that a browser pages through recorded history without it being read again. The cache
// stays with its slot when the session ends and serves the slot's next session.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "history/uhh_navigator.h"
#include "qv_web/web_session.h"
#include "web/webs.h"

constexpr int kWebChunkSamples = 100;
constexpr int kWebChunkPoints = 240;
constexpr int kWebChunkAttempts = 7;  // older chunks asked for after an initialise, at most
constexpr int kWebShownPoints = 20;   // values per sample in a history page
constexpr int kWebMessageSlots = 50;
constexpr int kWebMinimumIntervalMs = 1000;

constexpr u8 kWebNoRead = 0;
constexpr u8 kWebReadAsked = 1;
constexpr u8 kWebReadStarted = 2;

struct WebChunk {
    f32 values[kWebChunkSamples * kWebChunkPoints];  // sample s, header point p at s x 240 + p; NaN: not Ok
    f64 etime;                                       // real time of the newest sample (ms); the
                                                     // others follow one interval apart
    f64 stime;                                       // etime - 100 intervals
    u8 samples;
    u8 points;
    u8 end;  // the chunk reaches the end of the history the view can show
    WebChunk* older;
    WebChunk* newer;
};

struct WebDataCache {
    history::HeaderData* header;
    i32 initialised;
    i32 interval;  // ms
    i32 group;
    f64 cursor;         // pseudo-time of the next read; 0.0 is the latest
    u8 cursorAtSample;  // the next read begins at the sample in force at the cursor
    WebChunk* chunk;
    const WebChunk* answered;  // the chunk the last page answered with; none since the initialise
    history::MessageData* messages;
    history::UhhNavApi* navigator;
    i32 chunksAdded;
    // The next older chunk asked for with a page (kWebReadAsked, kWebReadStarted when its read was
    // started before the page's reply was built): the read is finished after the reply went out,
    // and before anything else uses the cache or its navigator.
    u8 prefetchPending;
    u8 readingLatest;  // the read under way asks for the latest samples
    // The header point shown for each of the group's point slots, or -1. Kept with the header it
    // was made from, so one session's pages never use another session's header.
    i16 mapping[kWebChunkPoints];
};

// Everything the cache holds is released but its navigator, which is kept while its connection
// serves; it is set up for the group and interval (raised to 1000 ms) and, unless only messages
// are wanted, the header and the newest chunk are read.
// Answers the header, or null.
history::HeaderData* WebServer_data_cache_initialise(WebDataCache* cache, int group, int intervalMs, bool messagesOnly);
WebChunk* WebServer_data_cache_get_next_chunk(WebDataCache* cache);
WebChunk* WebServer_data_cache_get_prev_chunk(WebDataCache* cache);
void WebServer_data_cache_create_next_chunk(WebDataCache* cache);
// The group's newest messages in a new result of n slots; null without a navigator.
history::MessageData* WebServer_data_cache_get_messages(WebDataCache* cache, int n);

// The cache of the session's slot; null for no session.
WebDataCache* Web_get_session_history(WebSession* session);

// The channel descriptor of each of a group's point slots, none for a slot without a channel.
using WebSlotDescriptors = std::array<std::optional<std::u16string>, kWebChunkPoints>;
// Maps the slots to the header's points by descriptor, in slot order, until 20 points are
// matched; every header point of a matching descriptor is shown and appended to *shown. False when
// no slot holds a channel.
bool Web_map_history_points(WebDataCache* cache, const WebSlotDescriptors& slots, std::vector<int>* shown);
// The values of one sample of a chunk in slot order, at most 20; answers how many.
int Web_history_sample_values(const WebDataCache* cache, const WebChunk* chunk, int sample, f32* out);

// The endpoints (request, prefix, directory, argument, url, path, query); each answers and returns 1.
int Web_uri_message_categories(webs_t wp, const char* prefix, const char* dir, int arg, const char* url,
                               const char* path, const char* query);
int Web_uri_group_messages(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                           const char* query);
int Web_uri_group_hist_config(webs_t wp, const char* prefix, const char* dir, int arg, const char* url,
                              const char* path, const char* query);
int Web_uri_group_hist_data(webs_t wp, const char* prefix, const char* dir, int arg, const char* url, const char* path,
                            const char* query);

namespace qv_web {
// Releases what the cache holds (its navigator, header, chunks and messages).
void release_history_cache(WebDataCache* cache);
// Releases every slot's cache (tests, restart).
void reset_history_caches();
// Asks for the next older chunk: its read starts now and is finished once the current reply has
// gone out.
void request_next_chunk(WebDataCache* cache);
// Reads every older chunk asked for (the web task, after the replies of a round are written).
void run_pending_chunk_reads();
}  // namespace qv_web
