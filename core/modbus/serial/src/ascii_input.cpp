/*
 * A state machine is fed one byte at a time and keeps a half-received text from one round to the
 * next in a single file-wide receiver. Each round reads the settings afresh, drains the port
 * through the receiver, then counts the round towards the timeout. A text finished by either step
 * is sent at once, because the next byte or idle count discards it.
 */
#include "mbserial/ascii_input.h"

#include <algorithm>

#include "blockgen/velk_strings.h"
#include "board/serial.h"
#include "comms/comms.h"
#include "format/dictionary.h"
#include "ios/ios.h"
#include "kernel/kernel.h"
#include "queues/group_message.h"
#include "systime/system_ticks.h"

namespace {

constexpr u8 kFirstPrintable = 32;

AsciiFramer g_receiver;

// Sends the completed text, prefixed, to each selected group.
void sendToGroups(const AsciiFramer& f) {
    // Prefix and text share one limit: a long prefix leaves less room and the text's tail is cut.
    // The extra element holds the terminator.
    char16be text[kGroupMessageMaxText + 1] = {};
    std::size_t n = 0;
    if (const char16be* prefix = PA_Get_Dictionary_String(velk_strings_text::serial_input)) {
        while (prefix[n] != 0 && n < kGroupMessageMaxText) {
            text[n] = prefix[n];
            ++n;
        }
    }
    for (std::size_t i = 0; i < f.count() && n < kGroupMessageMaxText; ++i, ++n) text[n] = static_cast<u8>(f.text()[i]);
    text[n] = 0;
    GroupMessageRecord record;
    const std::size_t length = group_msg::build_at(record, kGroupMessageText, text, f.firstCharacterTime());
    for (u8 g = 0; g < COMMS_MESSAGE_GROUPS; ++g) {
        if (commsGetMessageGroup(g) != 0) group_msg::write(&record, length, g);
    }
}

AsciiSettings currentSettings() {
    AsciiSettings s;
    s.firstStart = commsGetFirstStartChar();
    s.secondStart = commsGetSecondStartChar();
    s.firstEnd = commsGetFirstEndChar();
    s.secondEnd = commsGetSecondEndChar();
    const i16 ms = commsGetTimeout();
    // Rounds down but never to 0, which would switch the timeout off: at 60 ticks a second, 100 ms
    // gives 6 and 5 ms gives 1.
    s.timeoutTicks = ms <= 0 ? 0u : std::max<u32>(1u, static_cast<u32>(ms) * static_cast<u32>(sysClkRateGet()) / 1000u);
    return s;
}

}  // namespace

void AsciiFramer::reset() {
    state_ = ASCII_IDLE;
    count_ = 0;
}

void AsciiFramer::store(u8 c, f64 now) {
    if (count_ == 0) first_ = now;
    // Characters past the limit are dropped while framing goes on, so an overlong text still ends
    // normally, cut short.
    if (count_ >= ASCII_TEXT_MAX) return;
    text_[count_++] = static_cast<char>(c < kFirstPrintable ? '?' : c);
}

// An empty text, such as end characters alone, is not reported and the receiver goes back to idle.
bool AsciiFramer::complete() {
    state_ = ASCII_COMPLETE;
    const bool any = count_ > 0;
    text_[count_] = 0;
    if (!any) reset();
    return any;
}

bool AsciiFramer::feed(u8 c, const AsciiSettings& s, f64 now) {
    if (state_ == ASCII_COMPLETE) reset();
    // The first start character inside a text drops what was collected and begins anew.
    const auto startsAgain = [&] {
        if (s.firstStart == 0 || c != s.firstStart) return false;
        count_ = 0;
        state_ = ASCII_SECOND_START;
        return true;
    };
    switch (state_) {
        case ASCII_IDLE:
            if (s.firstStart != 0) {
                if (c == s.firstStart) state_ = ASCII_SECOND_START;
                return false;
            }
            // With no first start character configured, this same byte goes on to the next state,
            // and may already be text or an end character.
            state_ = ASCII_SECOND_START;
            [[fallthrough]];
        case ASCII_SECOND_START:
            if (s.secondStart != 0) {
                if (c == s.secondStart) {
                    state_ = ASCII_COLLECTING;
                } else {
                    reset();
                }
                return false;
            }
            state_ = ASCII_COLLECTING;
            [[fallthrough]];
        case ASCII_COLLECTING:
            if (startsAgain()) return false;
            if (s.firstEnd != 0 && c == s.firstEnd) {
                state_ = ASCII_AFTER_END;
                return s.secondEnd == 0 ? complete() : false;
            }
            store(c, now);
            return false;
        case ASCII_AFTER_END:
            if (startsAgain()) return false;
            if (s.secondEnd != 0 && c != s.secondEnd) {
                // A wrong second end character discards the whole text, this byte included.
                reset();
                return false;
            }
            return complete();
        case ASCII_COMPLETE: return false;
    }
    return false;
}

bool AsciiFramer::idle(const AsciiSettings& s) {
    if (state_ == ASCII_COMPLETE) reset();
    ++idleTicks_;
    if (s.timeoutTicks == 0) {
        idleTicks_ = 0;
        return false;
    }
    // A round with characters already counts as 1, so with a timeout of 3 the third silent round
    // after it gets here.
    if (idleTicks_ <= s.timeoutTicks) return false;
    idleTicks_ = 0;
    // Only without a first end character does silence finish a text; otherwise an unfinished one
    // is dropped.
    if (count_ > 0 && s.firstEnd == 0) return complete();
    reset();
    return false;
}

void resetState() { g_receiver.reset(); }

void process_ascii_input() {
    const AsciiSettings s = currentSettings();
    const int fd = getSerialFD();
    int waiting = 0;
    while (fd >= 0 && ios::iosIoctl(fd, ios::kFioNRead, reinterpret_cast<std::intptr_t>(&waiting)) == 0 &&
           waiting > 0) {
        char c = 0;
        if (ios::iosRead(fd, &c, 1) != 1) break;
        g_receiver.characterSeen();
        if (g_receiver.feed(static_cast<u8>(c), s, get_ticks())) sendToGroups(g_receiver);
    }
    if (g_receiver.idle(s)) sendToGroups(g_receiver);
}
