#pragma once
// The client side of the history request protocol: uhh_navigator_cpp connects to the local history
// server, checks its version, makes a navigator of its own and offers one method per navigator
// command. Over it, the function interface the web server's data cache draws trends and lists
// messages with (GetNewUhhNav, GetHeaderData, WebGetDrawData, GetMessageData, ...).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "history/uhh_data_item.h"
#include "history/uhh_msg.h"
#include "history/uhh_records.h"

namespace net {
class SocketWait;
}

namespace history {

class UhhSocketInbox;

// The pseudo-time a draw's first sample is expected at, and its real time once the server answered.
struct UhhTimeGuess {
    f64 ptime = 0;
    std::optional<f64> time;
};

// Reply decoders by the server's version; false when the payload is shorter than its fields say.
bool resGetItem(UhhFieldReader& r, u16 version, UhhDataItem* item);
bool resGetMessageItem(UhhFieldReader& r, UhhMessageItem* message);
bool uhhDecodeSegOther(UhhFieldReader& r, u16 version, UhhSegmentHeader* out);

class uhh_navigator_cpp {
public:
    static constexpr int kSocketAttempts = 6;
    static constexpr int kConnectAttempts = 60;
    static constexpr int kRetryTicks = 50;
    static constexpr std::size_t kMaxDirectory = 256;

    explicit uhh_navigator_cpp(const char* host);
    ~uhh_navigator_cpp();
    uhh_navigator_cpp(const uhh_navigator_cpp&) = delete;
    uhh_navigator_cpp& operator=(const uhh_navigator_cpp&) = delete;

    int setDirectory(const u16* text);
    int getInstrumentNumbers(int* out, int max);
    int setInstrumentNumber(int n);
    int getUhhSequenceNumbers(int* out, int max);
    int getUhhSequenceNumberSupported();
    int setUhhSequenceNumbers(int lowest, int highest);
    int getGroupNumbers(int* out, int max);
    int navOpen(int group, bool suspended, int maxPoints);
    int navClose();
    int setDirection(bool forward);
    int setInterval(long ms);
    int setMessageMode(int mode);
    int setTraceMode(int mode);
    int getPtimeEarliest(f64* t) { return getTime(29, t); }
    int getPtimeEarliestSameNumPoints(f64* t) { return getTime(30, t); }
    int getPtimeLatest(f64* t) { return getTime(31, t); }
    int getPtime(f64* t) { return getTime(32, t); }
    int setPtimeEarliest(f64* t) { return getTime(33, t); }
    int setPtimeLatest(f64* t) { return getTime(34, t); }
    int setPtime(f64 t, int* segments);
    f64 timeFromPtime(f64 t);
    int refresh() { return simple(37); }
    int suspend() { return simple(38); }
    int resume() { return simple(39); }
    int getSegmentHeader(UhhSegHdr* hdr, bool details, bool points);
    int getNextItem(UhhDataItem* item);
    int getNextItems(UhhDataItem** items, int n);
    int setMessageFilter(int mask);
    // A draw's requests sent one after the other before any reply is read, so that it costs one
    // round trip: the filter (48), the interval when given (26), the position (34 for the latest,
    // else 35 with t; its segments crossed into *segments) and a run of n items (45). *position
    // gets the positioning's status; answers the items decoded, -1 when there are none. With a
    // guess, the real time of its pseudo-time (36) comes in the same round trip.
    int drawItems(int mask, const f64* interval, bool latest, f64 t, int* segments, int* position, UhhDataItem** items,
                  int n, UhhTimeGuess* guess = nullptr);
    // drawItems in two halves, so that the server reads while the caller works: postDraw sends the
    // requests (0, or the status drawItems would give as the position), collectDraw reads their
    // replies and answers as drawItems. Nothing else is asked in between.
    int postDraw(int mask, const f64* interval, bool latest, f64 t, int n, const UhhTimeGuess* guess);
    int collectDraw(int* segments, int* position, UhhDataItem** items, int n, UhhTimeGuess* guess);
    // A page of a history view, read backward: placePage positions the navigator (34 for the
    // latest, else 35 with t; the interval leaves with it when given), with toSample moves the
    // position back to the sample in force there (52), and reads the header of the segment there,
    // its intervals and the points' numbers and types only (40, 42): its position into *position
    // (ms). postPage then sends the run of n items (45), the time of the sample each item shows
    // (53), the real time of each item's end (36, one interval apart back from the position) and
    // the history's summary (46); collectPage reads their replies: the items decoded (-1 when
    // none), per item the pseudo-time of its sample and the real time of its end (NaN where none
    // came) and the summary's text (empty when none came).
    int placePage(const f64* interval, bool latest, f64 t, bool toSample, f64* position, UhhSegHdr* seg);
    int postPage(f64 position, f64 interval, int n);
    int collectPage(UhhDataItem** items, int n, std::vector<f64>* samples, std::vector<f64>* reals,
                    std::string* summary);
    int openForMessages(int group);
    int getNextMessage(UhhMessageItem* message, f64 limit);
    f64 subtractClockPeriod(f64 t, f64 period);
    int getFinalRecStatus();
    int getErrorCond() const { return errorCond_; }
    void disconnect();

    u16 serverVersion() const { return version_; }
    // Per point of the last segment header read: whether it came with its details.
    const std::vector<bool>& pointDetails() const { return pointDetails_; }

private:
    bool connectTo(const char* host);
    void header(u8 target, u8 command);
    int request();
    // post queues the current request, flush sends the queue, reply reads one reply: replies come
    // in the order the requests were sent.
    void post();
    int flush();
    int reply();
    // Queues the interval when given (26) and the position at the latest item (34) or at t (35).
    void postPlacing(const f64* interval, bool latest, f64 t);
    int decodeItems(UhhDataItem** items, int n);
    int simple(u8 command);
    int getTime(u8 command, f64* t);
    bool receive(u8* to, std::size_t n);
    // The last reply's payload: where it arrived when it came whole, else in the response buffer.
    UhhFieldReader payload() const { return UhhFieldReader(payload_, responseLength_); }
    // The replies of 42 and 43 into the point.
    int decodePoint(UhhPointHeader* p, bool* hasDetails);
    int decodePointDetails(UhhPointHeader* p);
    // Command 42 or 43 for every point wanted, sent together, each reply decoded into its point
    // (42 also records in pointDetails_ whether the point has details).
    int readPoints(u8 command, const std::vector<bool>& wanted, std::vector<UhhPointHeader>* points);

    int socket_ = -1;
    std::vector<u8> request_;
    std::vector<u8> response_;
    const u8* payload_ = nullptr;
    std::vector<u8> outgoing_;
    u16 version_ = 0;
    u32 requestLength_ = 0;
    u32 responseLength_ = 0;
    u32 handle_ = 0;
    int errorCond_ = 1;
    std::vector<bool> pointDetails_;
    struct PostedDraw {
        bool interval = false, latest = false, guess = false;
    } posted_;
    std::unique_ptr<UhhSocketInbox> inbox_;
    std::unique_ptr<net::SocketWait> wait_;
};

// ---- The function interface of the web server's data cache --------------------------------------

struct HeaderPoint {
    f64 spanLow = 0, spanHigh = 0;
    f32 zoneLow = 0, zoneHigh = 0;
    std::optional<std::u16string> descriptor;
    u8 colour = 0, resolution = 0, pvFormat = 0;
    std::optional<std::u16string> closedText, openText, units;
};

struct HeaderData {
    i32 points = 0;
    std::vector<HeaderPoint> entries;
};

struct DrawValue {
    f64 value = 0;
    i32 statusChanges = 0;
    u8 status = 0;
    bool timeSegmentJump = false, timeSegmentStep = false, modeChange = false, gap = false;
};

struct MessageSlot {
    f64 time = 0;
    i32 category = 0;
    i32 length = 0;
    std::vector<u8> body;
};

struct DrawData {
    i32 points = 0;
    i32 samples = 0;
    std::vector<DrawValue> values;  // sample-major: sample s, point p at s x points + p
    std::vector<f64> ptimes, rtimes;
    i32 slots = 0, capacity = 0, messageCount = 0;
    std::vector<MessageSlot> messages;
};

// A page of a history view: samples one interval apart on the clock, newest first, each value the
// one recorded in force at its time, in the order of the group's latest header's points.
struct PageData {
    i32 points = 0;
    i32 samples = 0;
    std::vector<DrawValue> values;  // sample-major: sample s, point p at s x points + p
    std::vector<f64> rtimes;        // the clock time of each sample, ms
    bool more = false;              // older samples follow, the newest of them at `next`
    f64 next = 0;                   // pseudo-time, ms
    bool nextAtSample = false;      // the next page begins at the sample in force at `next`
};

struct MessageData {
    i32 slots = 0, capacity = 0, messageCount = 0;
    std::vector<MessageSlot> messages;
};

struct UhhNavApi;  // a client with what the function interface keeps for it

inline constexpr int kUhhMaxDrawSamples = 350;
inline constexpr f64 kUhhMaxDrawInterval = 3600.0 * 1000;

// This instrument's number (the low three bytes of its MAC address), picked when a volume lists it.
void uhhSetOwnInstrument(u32 number);

UhhNavApi* GetNewUhhNav(const char* host);
int GetUhhErrorCond(UhhNavApi* nav);
void KillUhhNav(UhhNavApi* nav);
void EnableSampleMessages(UhhNavApi* nav);
void DisableSampleMessages(UhhNavApi* nav);
HeaderData* AllocHeaderData();
int GetHeaderData(UhhNavApi* nav, int group, int maxPoints, HeaderData* out, int direction, f64 interval);
void KillHeaderData(HeaderData* d);
DrawData* AllocDrawData(int slots, int capacity);
int WebGetDrawData(UhhNavApi* nav, int group, int samples, int maxPoints, DrawData* out, int reserved, f64 interval,
                   bool latest, int filter, f64 span, f64 ptime);
// A page of up to `samples` samples backward from the latest or from the pseudo-time ptime, in two
// halves so that the history server reads while the caller works: the requests leave with
// startWebPage (0, or the failing status) and finishWebPage reads the replies into out. The
// navigator takes no other call in between. A page begins at a recorded sample (the newest, or
// with atSample the one in force at ptime), so that its times fall where its samples were
// recorded; each time shows the sample in force there, or no value (status undefined) where
// nothing was measured: past the time the sample's next one was due (grid points a late engine
// cycle skipped). A page holds only times a file recorded (from its start to its end: not the
// slack before and after that the time axis adds, where one file's reference or last sample would
// stand for another's times or for none); it ends where the clock does not run on from one sample
// to the next (a gap, a clock change, a start), where the segment and so the point layout
// changes, and after a time that would hide a late sample behind the next one: the next page
// continues with the samples beyond. The history ends for the view where the segment holds no
// point of the latest header's (same type and number).
int startWebPage(UhhNavApi* nav, int samples, f64 interval, bool latest, f64 ptime, bool atSample);
int finishWebPage(UhhNavApi* nav, PageData* out);
int GetDrawData(UhhNavApi* nav, int group, int samples, int maxPoints, DrawData* out, int reserved, f64 interval,
                int* segments, bool latest, int filter, f64 span, f64 ptime);
void KillDrawData(DrawData* d);
MessageData* AllocMessageData(int slots, int capacity);
void cleanOldMessages(MessageData* d);
int GetMessageData(UhhNavApi* nav, MessageData* out, int group, int* segments, bool latest, f64 ptime);
void KillMessageData(MessageData* d);
f64 convertPseudoToRealTime(UhhNavApi* nav, f64 t);
f64 convertRealToPseudoTime(UhhNavApi* nav, f64 real);
f64 getLatestAvailablePseudoTime(UhhNavApi* nav);
bool checkPtimeEarlierThanSameNumPoints(UhhNavApi* nav, f64 t);

}  // namespace history
