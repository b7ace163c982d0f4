// The tag client: two UCMM connections to a Logix controller, one reading the input tags into the
// read words and one writing the write words to the output tags, each request repeated every Rpi.
#include <array>
#include <cstring>

#include "ethernetip/eip_client.h"
#include "ethernetip/ethernetip.h"

namespace {

// Exchanges tags over two independent connections, one per direction, that share the code and
// differ by side number. Each side connects after a first delay, and once established its request
// timer sends the whole tag table every period. Replies to reads are copied into the read words,
// which the engine picks up through eipc_logix_io_get_asm; writes take their data from the write
// words. A closed connection starts again at connect, while the other side carries on.
constexpr u32 kLogixFirstConnectSeconds = 1;
constexpr i32 kShortestPeriodMs = 200;
constexpr u32 kConnectExtraSeconds = 5;
constexpr u16 kTypeBool = 0xC1;
constexpr u16 kTypeInt = 0xC3;
enum TagState : u8 { TAG_SUCCESS = 0, TAG_CONNECTING = 1, TAG_NO_TAGS = 64, TAG_INVALID_CONFIG = 65 };
enum : int { READ = 0, WRITE = 1 };

struct Tag {
    char name[kEipcTagName] = {};
    u8 len = 0;
    u8 index = 0;  // the tag's word
};

struct Connection {
    u16 handle = EIPC_NO_HANDLE;
    // Holds the kit's UCMM states; request_expired sends only while it is EIPC_UCMM_ESTABLISHED.
    u8 state = EIPC_UCMM_CLOSED;
    u16 connect_timer = EIPS_NO_TIMER;
    u16 request_timer = EIPS_NO_TIMER;
    std::array<Tag, kEipcMaxTags> tags{};
    u8 count = 0;
};

struct Logix {
    EipcLogixSettings settings;
    i32 period_ms = 0;
    std::array<Connection, 2> conn{};
    // Two bytes per tag, placed by the tag's position in the settings: tag 3 has bytes 6 and 7.
    std::array<u8, 2 * kEipcMaxTags> read_words{};
    std::array<u8, 2 * kEipcMaxTags> write_words{};
};

Logix g_logix;

void set_led(int state) {
    if (ethernetip_hooks().set_led != nullptr) ethernetip_hooks().set_led(kEipStatusLed, state);
}

void side_led(int side, u8 state) {
    if (side == READ)
        eips_usersys_tagReadLedUpdate(state);
    else
        eips_usersys_tagWriteLedUpdate(state);
}

u32 request_ticks() {
    // Whole engine cycles, rounded up: a period below a second still repeats.
    return static_cast<u32>((g_logix.period_ms + static_cast<i32>(eip::kMsPerTick) - 1) / eip::kMsPerTick);
}

int side_of_timer(u16 timer, u16 Connection::*member) {
    for (int n = 0; n < 2; ++n) {
        if (g_logix.conn[n].*member == timer) return n;
    }
    return -1;
}

int side_of_handle(u16 handle) {
    for (int n = 0; n < 2; ++n) {
        // An unconnected side carries EIPC_NO_HANDLE and must not be matched by it.
        if (handle != EIPC_NO_HANDLE && g_logix.conn[n].handle == handle) return n;
    }
    return -1;
}

void connect(int side) {
    Connection& c = g_logix.conn[side];
    eips_usersys_tagLedUpdate(TAG_CONNECTING);
    set_led(kEipLedFlash);
    const u16 old = c.handle;
    // Cleared before the disconnect, so a closed report for the old handle finds no side and does
    // not start connect a second time.
    c.handle = EIPC_NO_HANDLE;
    c.state = EIPC_UCMM_CLOSED;
    eipc_client_disconnect(old);
    // The wait grows with the period: 2500 ms gives 2 + 5 = 7 seconds before the next attempt.
    eipc_common_modify_timer(c.connect_timer, static_cast<u32>(g_logix.period_ms / 1000) + kConnectExtraSeconds);
    c.handle = eipc_client_connectToServer(g_logix.settings.address);
    if (c.handle != EIPC_NO_HANDLE) c.state = EIPC_UCMM_CONNECTING;
}

void logix_connect_expired(u16 timer) {
    const int side = side_of_timer(timer, &Connection::connect_timer);
    if (side >= 0) connect(side);
}

void request_expired(u16 timer) {
    const int side = side_of_timer(timer, &Connection::request_timer);
    if (side < 0) return;
    Connection& c = g_logix.conn[side];
    if (c.state != EIPC_UCMM_ESTABLISHED) return;
    // Armed before the request is built, so an empty table or a refused request is tried again
    // next period. The kit's timer is used directly because the common one counts whole seconds
    // and could not hold 200 ms.
    eips_timer_start(c.request_timer, request_ticks());
    if (c.count == 0) return side_led(side, TAG_NO_TAGS);
    std::array<EipcTag, kEipcMaxTags> tags{};
    for (u8 n = 0; n < c.count; ++n) {
        tags[n].name = c.tags[n].name;
        tags[n].name_len = c.tags[n].len;
        tags[n].type = kTypeInt;
        // The word is found by the tag's index and not by n, since blank names are left out of the
        // table.
        tags[n].data = g_logix.write_words.data() + 2 * c.tags[n].index;
    }
    const u16 slot = g_logix.settings.slot;
    const EipcSendResult r = side == READ ? eipc_tagclient_sendTagRead(c.handle, tags.data(), c.count, slot)
                                          : eipc_tagclient_sendTagWrite(c.handle, tags.data(), c.count, slot);
    if (r == EIPC_REFUSED) {
        // The connection stays up; only this side's status byte shows that the request was not
        // accepted.
        side_led(side, TAG_INVALID_CONFIG);
    } else if (r == EIPC_LOST) {
        const u16 old = c.handle;
        c.handle = EIPC_NO_HANDLE;
        c.state = EIPC_UCMM_CLOSED;
        eipc_client_disconnect(old);
    } else {
        // Set as soon as the request is sent. What the controller answers goes to the side's own
        // byte in eipc_logix_response.
        eips_usersys_tagLedUpdate(TAG_SUCCESS);
        set_led(kEipLedOn);
    }
}

void build_table(Connection& c, const char (*names)[kEipcTagName]) {
    c.count = 0;
    for (u8 n = 0; n < kEipcMaxTags; ++n) {
        const std::size_t len = strnlen(names[n], kEipcTagName - 1);
        // Blank names are skipped but still count for the index: with names 0 and 2 filled, the
        // table has two entries and the second one uses word 2, bytes 4 and 5.
        if (len == 0) continue;
        Tag& t = c.tags[c.count++];
        // At most kEipcTagName - 1 characters are copied into a zeroed array, so the name stays
        // terminated. This relies on eipc_logix_init having just reset the table.
        std::memcpy(t.name, names[n], len);
        t.len = static_cast<u8>(len);
        t.index = n;
    }
}

// A tag's word from its reply data: a BOOL is 1 or 0, any other type its first two bytes as they
// came. Data shorter than that leave the word.
void fill_word(u8* word, const EipcTagResult& r) {
    // A tag that failed keeps its last good word while the others in the same reply are updated.
    if (r.status != 0 || r.data == nullptr) return;
    if (r.type == kTypeBool) {
        if (r.len < 1) return;
        // Any non-zero byte counts as true, so 0xFF is stored as 1.
        store_le<u16>(word, r.data[0] != 0 ? 1 : 0);
    } else if (r.len >= 2) {
        word[0] = r.data[0];
        word[1] = r.data[1];
    }
}

}  // namespace

void eipc_logix_init(const EipcLogixSettings& settings) {
    g_logix = Logix{};
    g_logix.settings = settings;
    if (!settings.active) return;
    eips_usersys_tagReadLedUpdate(TAG_CONNECTING);
    eips_usersys_tagWriteLedUpdate(TAG_CONNECTING);
    // Shorter settings, zero and negative ones included, are raised to 200 ms: 50 becomes 200.
    g_logix.period_ms = std::max(settings.rpi_ms, kShortestPeriodMs);
    build_table(g_logix.conn[READ], settings.inputs);
    build_table(g_logix.conn[WRITE], settings.outputs);
    for (Connection& c : g_logix.conn) {
        c.connect_timer = eipc_common_get_new_timer(logix_connect_expired);
        c.request_timer = eipc_common_get_new_timer(request_expired);
        eipc_common_modify_timer(c.connect_timer, kLogixFirstConnectSeconds);
    }
}

void eipc_logix_process() {}

void eipc_logix_state_changed(u16 handle, u8 state) {
    const int side = side_of_handle(handle);
    if (!g_logix.settings.active || side < 0) return;
    Connection& c = g_logix.conn[side];
    c.state = state;
    if (state == EIPC_UCMM_CLOSED) {
        // Both sides' bytes show connecting, though only the side that was closed is connected
        // again.
        eips_usersys_tagReadLedUpdate(TAG_CONNECTING);
        eips_usersys_tagWriteLedUpdate(TAG_CONNECTING);
        connect(side);
    } else if (state == EIPC_UCMM_ESTABLISHED) {
        eipc_common_modify_timer(c.connect_timer, 0);
        // The first request goes out one period after the connection stands, not at once.
        eips_timer_start(c.request_timer, request_ticks());
    }
}

void eipc_logix_response(u16 handle, bool write, u8 general, const EipcTagResult* results, u8 count) {
    const int side = side_of_handle(handle);
    // The reply's direction must agree with the side its handle belongs to; otherwise it is
    // dropped before it can touch a status byte or the read words.
    if (side < 0 || (side == WRITE) != write) return;
    side_led(side, general);
    if (write || results == nullptr) return;
    const Connection& c = g_logix.conn[READ];
    // Results are matched to tags by position, so they must come in the order of the request. Both
    // counts bound the loop: a short reply leaves the remaining words as they were, and surplus
    // results are ignored.
    for (u8 n = 0; n < count && n < c.count; ++n)
        fill_word(g_logix.read_words.data() + 2 * c.tags[n].index, results[n]);
}

u8* eipc_logix_io_get_asm(int index, int direction) {
    if (index != 0) return nullptr;
    return direction == 1 ? g_logix.read_words.data() : g_logix.write_words.data();
}

void eipc_logix_io_disconnect(int index) {
    if (index != 0) return;
    for (Connection& c : g_logix.conn) {
        const u16 old = c.handle;
        // With the handle gone first, the closed report finds no side, so this disconnect does not
        // lead back into connect. Stopping the timers ends the retries and the requests.
        c.handle = EIPC_NO_HANDLE;
        c.state = EIPC_UCMM_CLOSED;
        eipc_client_disconnect(old);
        eipc_common_modify_timer(c.connect_timer, 0);
        eipc_common_modify_timer(c.request_timer, 0);
    }
}
