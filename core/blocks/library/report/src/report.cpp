// The report block: composes the fields of a report on its Trigger, and mirrors the printer's
// status word into the system alarms "Printer Error", "Print Paper Out" and "Print Paper Low".
#include "report/report.h"

#include <fcntl.h>

#include <cstring>
#include <iterator>

#include "access/rights.h"
#include "alarm/alm_summary.h"
#include "batch/batch.h"
#include "blockgen/CustomMessage.h"
#include "blockgen/batch.h"
#include "blockgen/globals.h"
#include "blockgen/report.h"
#include "blockgen/virtualchan.h"
#include "custom_message/message_text.h"
#include "format/dictionary.h"
#include "format/enum_text.h"
#include "format/number_text.h"
#include "instrument/instrument.h"
#include "ios/ios.h"
#include "model/instances.h"
#include "model/ram_instance.h"
#include "nvol/nvol.h"
#include "queues/group_message.h"
#include "report/printer_driver.h"
#include "strings/unicode.h"
#include "wiring/wire_table.h"

namespace {

// Rules 0 and 1 belong to the whole block; from rule 2 on, each field owns seven consecutive rules
// in the order of FieldRule. Rule 17, for instance, gives (17 - 2) / 7 = 2 and (17 - 2) % 7 = 1,
// which is RULE_INPUT of field index 2. With ten fields the last field rule is 71.
constexpr u16 kTriggerRule = 0;
constexpr u16 kGroupNumberRule = 1;
constexpr u16 kFirstFieldRule = 2;
constexpr u16 kRulesPerField = 7;
constexpr u8 kFields = 10;

enum FieldType : u8 { TIME_AND_DATE, RAW_TEXT, PROCESS_VALUE, BATCH_FIELD, CUSTOM_MESSAGE, LINE_FEED };
enum OutputTo : u8 { TO_GROUP, TO_PRINTER, TO_PRINTER_AND_GROUP };
enum FieldRule : u16 { RULE_TYPE, RULE_INPUT, RULE_MESSAGE, RULE_BATCH_GROUP, RULE_TEXT, RULE_LINE_FEEDS, RULE_STYLE };

constexpr u8 kPrinterErrorAlarm = 35;
constexpr u8 kPaperOutAlarm = 36;
constexpr u8 kPaperLowAlarm = 37;
constexpr u32 kReportCategory = 256;
constexpr u32 kQueueFull = 16;
constexpr i8 kReportStatusEnum = 3;
// Two bytes of a job are kept back for the terminating NUL and the style byte that print() puts
// behind it.
constexpr std::size_t kJobChars = kPrintJobBytes - 2;
constexpr u8 kMaxLineFeeds = 10;
constexpr u8 kValueDecimals = 6;
constexpr u8 kValueWidth = 19;  // 18 characters

// Channels whose PV a Process Value names with the channel's Descriptor: the I/O module channel
// classes (PV parameter 5) and the virtual channels (PV parameter 3), both in subclass 1.
constexpr u8 kFirstModuleClass = 0x8E;
constexpr u8 kModuleClasses = 16;
constexpr u8 kModulePv = 5;
constexpr u8 kVirtualPv = 3;
constexpr u8 kChannelSubclass = 1;
constexpr std::size_t kChannelDescriptorOffset = 94;
static_assert(offsetof(virtualchan_nv_t, descriptor) == kChannelDescriptorOffset);

using Text = char16be[kGroupMessageMaxText + 1];

report_nv_t* as_nv(u8* nv) { return reinterpret_cast<report_nv_t*>(nv); }
report_ram_t* as_ram(u8* ram) { return reinterpret_cast<report_ram_t*>(ram); }
// The texts lie end to end in one array, each with room for kJobChars characters and a terminator,
// so field index 2 starts at 2 * (kJobChars + 1).
char16be* field_text(report_nv_t* n, u8 k) { return n->text + static_cast<std::size_t>(k) * (kJobChars + 1); }

u8 custom_message_count() { return GetMaxInstances(CustomMessage_CLASS_ID); }

void append(Text& text, const char16be* more) {
    // Callers pass the results of name lookups straight in, so a null adds nothing to the text.
    if (more != nullptr) unicode_concatFromUnicode(text, std::size(text), more, 0);
}
void append(Text& text, const char* more) { unicode_concatFromAscii(text, std::size(text), more, 0); }

void time_and_date(Text& text) {
    char16be part[32] = {};
    instrument_get_system_time(part, std::size(part));
    append(text, part);
    append(text, " ");
    instrument_get_system_date(part, std::size(part));
    append(text, part);
}

// The Descriptor of the channel whose PV is wired into the field's Input, or null.
const char16be* wired_channel(u8 instance, u8 k) {
    // The Input of field index k is parameter k + 1 of the block, so field 0 asks for the source
    // of parameter 1.
    const CISP source = exe_get_source(make_cisp(report_CLASS_ID, instance, static_cast<u8>(k + 1), 1));
    if (source == CISP_NONE || cisp_subclass(source) != kChannelSubclass) return nullptr;
    const u8 cls = cisp_class(source);
    // Module classes run from 0x8E up to and including 0x9D. A source that is neither a module PV
    // nor a virtual channel PV gives null, and process_value() then shows the value without a
    // name.
    const bool module =
        cls >= kFirstModuleClass && cls < kFirstModuleClass + kModuleClasses && cisp_parameter(source) == kModulePv;
    const bool virtual_channel = cls == virtualchan_CLASS_ID && cisp_parameter(source) == kVirtualPv;
    if (!module && !virtual_channel) return nullptr;
    const u8* nv = exe_get_nv_data(cisp_block_key(source));
    // One offset serves both kinds of channel, while the static_assert ties it to virtualchan_nv_t
    // alone; a layout change in a module class has to keep its Descriptor at this offset too.
    return nv == nullptr ? nullptr : reinterpret_cast<const char16be*>(nv + kChannelDescriptorOffset);
}

void process_value(Text& text, const u8* ram, u8 instance, u8 k) {
    // Each input takes 8 bytes of RAM: a big-endian float, then the status in byte 4. Field index
    // 2 starts 16 bytes in and has its status at byte 20.
    const u8* input = ram + offsetof(report_ram_t, input) + 8u * k;
    const u8 status = input[4];
    char16be value[kValueWidth + 1] = {};
    // Only status 0 lets the number through. Any other status shows its text instead, and one
    // without a text leaves the value empty; if there is no channel name either, sendReport()
    // skips the field.
    if (status == 0) {
        float_to_unicode(value, kValueDecimals, kValueWidth, load_be<f32>(input));
    } else if (const char16be* what = PA_Get_Globals_Enum_String(globals_enum::status, status)) {
        unicode_ncopy(value, what, kValueWidth);
    }
    if (const char16be* channel = wired_channel(instance, k)) {
        Text name = {};
        unicode_ncopy(name, channel, 20);
        append(text, name);
        append(text, ": ");
    }
    append(text, value);
}

void batch_field(Text& text, const report_nv_t* n, u8 k) {
    const u8 group = n->batch_group[k];
    // The stored group counts from 1: group 3 reads instance 2. Instrument scope, a stored 0 and a
    // group beyond the existing instances all fall back to instance 0.
    u8 g = batch_scope_is_instrument() || group == 0 ? 0 : static_cast<u8>(group - 1);
    if (g >= GetMaxInstances(batch_CLASS_ID)) g = 0;
    const auto* b = reinterpret_cast<const batch_nv_t*>(exe_get_nv_data(make_block_key(batch_CLASS_ID, g)));
    if (b == nullptr) return;
    Text part = {};
    unicode_ncopy(part, b->field, 20);
    append(text, part);
    append(text, ": ");
    unicode_ncopy(part, b->data_running, 60);
    append(text, part);
}

void custom_message(Text& text, const report_nv_t* n, u8 k) {
    const u8 messages = custom_message_count();
    if (messages == 0) return;
    // The stored number counts from 1, and 0 is taken as 1. A number that is too high selects the
    // last message, unlike a batch group, which falls back to the first: with 5 messages, a stored
    // 9 becomes 8 and then index 4.
    u8 m = n->custom_message[k] > 0 ? static_cast<u8>(n->custom_message[k] - 1) : 0;
    if (m >= messages) m = static_cast<u8>(messages - 1);
    const auto* c =
        reinterpret_cast<const CustomMessage_nv_t*>(exe_get_nv_data(make_block_key(CustomMessage_CLASS_ID, m)));
    if (c == nullptr) return;
    char16be expanded[kMessageField] = {};
    parseParameterMessage(expanded, c->message);
    append(text, expanded);
}

void line_feeds(Text& text, const report_nv_t* n, u8 k) {
    // A stored 25 gives 10 pairs. A stored 0 gives an empty text, so the field is skipped.
    const u8 pairs = n->line_feeds[k] < kMaxLineFeeds ? n->line_feeds[k] : kMaxLineFeeds;
    for (u8 p = 0; p < pairs; ++p) append(text, "\r\n");
}

void compose(Text& text, u8* ram, report_nv_t* n, u8 instance, u8 k) {
    // The text must arrive empty, because most cases append to it. An unknown type adds nothing,
    // and sendReport() takes an empty text as nothing to send.
    switch (n->field_type[k]) {
        case TIME_AND_DATE: time_and_date(text); break;
        case RAW_TEXT: unicode_ncopy(text, field_text(n, k), kJobChars); break;
        case PROCESS_VALUE: process_value(text, ram, instance, k); break;
        case BATCH_FIELD: batch_field(text, n, k); break;
        case CUSTOM_MESSAGE: custom_message(text, n, k); break;
        case LINE_FEED: line_feeds(text, n, k); break;
        default: break;
    }
}

// "Report", the instance from 1, ": ", a space and the status text, to every group.
void announce(u32 status, u8 instance) {
    Text text = {};
    append(text, PA_Get_Class_Name(report_CLASS_ID));
    append(text, int_to_unicode(instance + 1));
    append(text, ":  ");
    append(text, PA_Get_Class_Enum_String(report_CLASS_ID, kReportStatusEnum, static_cast<i32>(status)));
    sendMessageToGroups(kGroupMessageOwn, text, kAllGroups);
}

void print(const Text& text, u8 style, u8 instance) {
    u8 job[kPrintJobBytes] = {};
    unicode_ncopytoAscii(reinterpret_cast<char*>(job), text, kJobChars);
    // The style follows the terminating NUL: "ABC" fills bytes 0 to 2, the NUL is byte 3 and the
    // style byte 4. A text of kJobChars characters puts the style in the last byte of the job.
    job[std::strlen(reinterpret_cast<const char*>(job)) + 1] = style;
    writeToPrinterQueue(job, instance);
}

bool field_shown(const report_nv_t* n, u8 k) { return n->fields > k; }

u8 field_rule(u16 rule, const report_nv_t* n) {
    // The rule must already be known to lie in the field range, as own_answer() and
    // report_Effects() check. A lower or higher rule would index past the field arrays.
    const u8 k = static_cast<u8>((rule - kFirstFieldRule) / kRulesPerField);
    const u8 type = n->field_type[k];
    if (!field_shown(n, k)) return 0;
    switch ((rule - kFirstFieldRule) % kRulesPerField) {
        case RULE_TYPE:
        case RULE_STYLE: return 1;
        case RULE_INPUT: return type == PROCESS_VALUE ? 1 : 0;
        case RULE_MESSAGE: return type == CUSTOM_MESSAGE ? 1 : 0;
        // With instrument scope batch_field() reads instance 0 whatever the stored group is, so
        // the group is not offered.
        case RULE_BATCH_GROUP: return type == BATCH_FIELD && !batch_scope_is_instrument() ? 1 : 0;
        case RULE_TEXT: return type == RAW_TEXT ? 1 : 0;
        case RULE_LINE_FEEDS: return type == LINE_FEED ? 1 : 0;
        default: return 0;
    }
}

u8 own_answer(u16 rule, const report_nv_t* n) {
    if (rule == kTriggerRule) return 1;
    if (rule == kGroupNumberRule) return n->output_to == TO_GROUP || n->output_to == TO_PRINTER_AND_GROUP ? 1 : 0;
    if (rule < kFirstFieldRule + kRulesPerField * kFields) return field_rule(rule, n);
    return 0;
}

void mirror_printer_status() {
    const u32 s = getPrinterStatus();
    // At most one of the three alarms is raised: an error hides both paper states, and paper out
    // hides paper low. All three flags are written on each call, so an alarm drops as soon as its
    // state has gone or is hidden.
    const bool error = (s & PRINTER_ERROR) != 0;
    const bool out = !error && (s & PRINTER_PAPER_OUT) != 0;
    const bool low = !error && !out && (s & PRINTER_PAPER_LOW) != 0;
    alm_summary_update_system_flags(kPrinterErrorAlarm, error ? 1 : 0);
    alm_summary_update_system_flags(kPaperOutAlarm, out ? 1 : 0);
    alm_summary_update_system_flags(kPaperLowAlarm, low ? 1 : 0);
}

}  // namespace

void writeToPrinterQueue(const u8* job, u8 instance) {
    // Opened without blocking, so a full queue makes the write fail instead of holding up the
    // caller. The job is then dropped and the failure announced to the groups; there is no retry.
    const int fd = ios::iosOpen(kPrinterQueue, O_WRONLY | O_NONBLOCK);
    if (fd < 0) {
        announce(PRINTER_ERROR, instance);
        return;
    }
    // The two extra bytes are the NUL and the style, so "ABC" sends 5 bytes. The bound on strnlen
    // keeps the length within kPrintJobBytes.
    const std::size_t length = strnlen(reinterpret_cast<const char*>(job), kJobChars) + 2;
    if (ios::iosWrite(fd, reinterpret_cast<const char*>(job), length) <= 0) announce(kQueueFull, instance);
    ios::iosClose(fd);
}

void sendReport(u8* ram, u8* nv, u8 instance) {
    report_nv_t* n = as_nv(nv);
    const bool printer = n->output_to == TO_PRINTER || n->output_to == TO_PRINTER_AND_GROUP;
    const bool groups = n->output_to == TO_GROUP || n->output_to == TO_PRINTER_AND_GROUP;
    // The stored count is capped at the ten fields that the arrays hold.
    const u8 fields = n->fields < kFields ? n->fields : kFields;
    for (u8 k = 0; k < fields; ++k) {
        Text text = {};
        compose(text, ram, n, instance, k);
        if (text[0] == 0) continue;
        if (printer) print(text, n->style[k], instance);
        // Line feeds only space out the paper, so the groups do not get them. A stored group of 0
        // addresses all groups; otherwise group 1 is sent as 0.
        if (groups && n->field_type[k] != LINE_FEED) {
            sendMessageToGroups(kReportCategory, text, n->group == 0 ? kAllGroups : static_cast<u8>(n->group - 1));
        }
    }
    // The end job follows the last field, even if every field turned out empty. A report with no
    // fields queues nothing.
    if (printer && fields > 0) {
        const u8 end[kPrintJobBytes] = {kEndOfReportJob};
        writeToPrinterQueue(end, instance);
    }
}

void report_start_printer_task(u8* ram, u8*) {
    as_ram(ram)->max_messages = custom_message_count();
    printer_start_task();
}

void report_execute(u8 mode, u8* ram, u8* nv, u8*, u8) {
    if ((mode & FBLOCK_MODE_CONFIG) != 0) report_start_printer_task(ram, nv);
    // Executing the block only keeps the alarms current; the report itself is sent from
    // report_Effects() when the Trigger is written.
    mirror_printer_status();
}

void report_cold_start(u8, u8*, u8* nv, u8 instance) {
    report_nv_t* n = as_nv(nv);
    char descriptor[16];
    std::snprintf(descriptor, sizeof descriptor, "Report %u", static_cast<unsigned>(instance) + 1);
    char16be text[std::size(n->descriptor)];
    nvol_write_string_m(unicode_fromAscii(text, descriptor), n->descriptor, std::size(n->descriptor), 0);
    // With no fields shown, a Trigger sends nothing until the block is configured.
    nvol_write_uint8_m(0, &n->fields, 0);
    nvol_write_uint8_m(TO_GROUP, &n->output_to, 0);
    const char16be empty[1] = {0};
    for (u8 k = 0; k < kFields; ++k) {
        nvol_write_uint8_m(TIME_AND_DATE, &n->field_type[k], 0);
        // Message and batch group numbers count from 1, so 1 selects the first instance of each.
        nvol_write_uint8_m(1, &n->custom_message[k], 0);
        nvol_write_uint8_m(1, &n->batch_group[k], 0);
        nvol_write_string_m(empty, field_text(n, k), kJobChars + 1, 0);
        nvol_write_uint8_m(0, &n->style[k], 0);
    }
}

u8 report_AvailAlt(u16 rule, u8*, u8* nv, u8, u8 connection) {
    // Both must hold: the rule applies to the present settings, and the connection may change the
    // configuration.
    if (own_answer(rule, as_nv(nv)) == 0) return 0;
    return connection_write_permitted(connection, PERMISSION_FULL_CONFIGURATION) ? 1 : 0;
}

// The fourth argument names the writer (a wire, a connection...), not the instance.
u8 report_Effects(u16 rule, u8* ram, u8* nv, u8, u8) {
    report_ram_t* r = as_ram(ram);
    if (rule == kTriggerRule) {
        if ((r->trigger & 1u) != 0) {
            // The instance is found from the RAM block, since the arguments do not carry it.
            const u8 instance = exe_instance_of_ram(report_CLASS_ID, ram);
            if (instance != kNoInstance) sendReport(ram, nv, instance);
            // Bit 0 is cleared after the report has gone out, and also when no instance was found,
            // so that the next write of 1 triggers again. The other bits keep their values.
            r->trigger = static_cast<u8>(r->trigger & ~1u);
        }
        return 1;
    }
    // Of the field rules only an Input can answer 1, and only while its field is shown and is a
    // Process Value.
    const bool input = rule >= kFirstFieldRule && rule < kFirstFieldRule + kRulesPerField * kFields &&
                       (rule - kFirstFieldRule) % kRulesPerField == RULE_INPUT;
    return input ? field_rule(rule, as_nv(nv)) : 0;
}
