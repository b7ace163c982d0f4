// The conversion of one history file into CSV files: a new file at every batch event and whenever
// a file reaches the size allowance.
#include <cstdio>

#include "history/am_csv.h"
#include "kernel/kernel.h"

namespace {

// Counts of rows and attempts, and a pause in ticks: after 120 row writes the conversion sleeps
// briefly so that other tasks get to run.
constexpr int kRowsBetweenPauses = 120, kRowPause = 2, kRowAttempts = 3;

}  // namespace

// Reads the history twice. The first pass only collects the point headers, because the top of a
// CSV file needs all of them before its first row; the second pass starts again after the file
// header and writes the rows. HISTORY_EOF is the successful result.
int generateCsv(int fd, i64 mtime, u64 byteLimit, const AmCsvTarget& target, const AM_CsvSetup& setup,
                AmCsvHost& host) {
    AM_History h;
    int st = h.readHeader(fd, byteLimit);
    if (st != READ_OK) return st;
    // Times are shown in the zone recorded in this history file.
    setup.formatter->setTimezone(&h.header().zone);
    AM_ScanState s;
    i32 id = 0;
    h.startPass(h.afterHeader(), &s);
    while (!h.pointHeadersDone() && st == READ_OK && host.active()) st = h.scanRecord(0, &id, &s);
    // Codes below HISTORY_EOF are errors. Reaching the end of the data before all point headers
    // were seen is not one, and the second pass still runs.
    if (st < HISTORY_EOF) {
        std::printf("ERROR scanning record type 0x%lX for CSV\n", static_cast<unsigned long>(id));
        return st;
    }

    AM_CsvStream csv(setup, target, host);
    h.startPass(h.afterHeader(), &s);
    st = READ_OK;
    u32 fileBytes = 0;
    int rows = 0;
    while (host.active()) {
        if (rows >= kRowsBetweenPauses) {
            host.pause(kRowPause);
            rows = 0;
        }
        st = h.scanRecord(1, &id, &s);
        if (st < HISTORY_EOF) std::printf("ERROR scanning record type 0x%lX for CSV\n", static_cast<unsigned long>(id));
        // Only an end of file record ends the history properly. Data that merely runs out leaves
        // the loop below with the CSV file still open, for the code after the loop to settle.
        const bool ended = st == HISTORY_EOF && id == UHH_REC_FILE_END;
        if (st != READ_OK && !ended) break;
        if (id == UHH_REC_BATCH_HDR || id == UHH_REC_BATCH_START || id == UHH_REC_BATCH_STOP || ended) {
            if (csv.isOpen()) {
                // Without a recorded end the latest time read so far goes into the file name.
                const int closed = csv.close(s.end != 0 ? s.end : h.latestTime(), mtime);
                if (closed < 0) return closed;
            }
            // Whatever follows the batch begins where the batch ended.
            if (id == UHH_REC_BATCH_STOP) s.start = s.end;
            if (ended) break;
            s.end = 0;
            continue;
        }
        const bool sample = id == UHH_REC_SAMPLE, message = id == UHH_REC_MESSAGE;
        if (!sample && !message) continue;
        // A file is opened by its first sample or message and not by the batch event, so a batch
        // without either leaves no empty file.
        if (!csv.isOpen()) {
            // As many ticks as the clock makes in a second, so each new file is preceded by a
            // pause of one second.
            host.pause(sysClkRateGet());
            const int opened = csv.open(h.header(), s.batch ? &s.batchName : nullptr, s.start);
            if (opened < 0) return opened;
            fileBytes = static_cast<u32>(opened);
            rows = 0;
        }
        if ((sample && setup.values != 0) || (message && setup.messages != 0)) {
            int written = OUTPUT_ERR;
            for (int attempt = 0; attempt < kRowAttempts && host.active(); ++attempt) {
                // Failed attempts count too, so a run of retries also reaches the pause.
                ++rows;
                written = sample ? csv.writeValues(h) : csv.writeMessage(h);
                if (written >= 0 || written == OUTPUT_FULL_ERR) break;
            }
            // An inactive host may have prevented even the first attempt, which is a cancellation
            // and not a write error.
            if (written < 0) return host.active() ? written : CANCELLED;
            fileBytes += static_cast<u32>(written);
        }
        // Tested after the row is written, so a file can exceed the allowance by part of a row.
        // The next file starts at the latest time of this one and opens with the next row.
        if (fileBytes >= target.allowance) {
            const u32 latest = h.latestTime();
            const int closed = csv.close(latest, mtime);
            if (closed < 0) return closed;
            s.start = latest;
        }
    }
    if (!host.active()) return CANCELLED;  // the open file keeps its temporary name
    if (st != HISTORY_EOF) return st;
    // A growing file read to the byte limit has no end yet: its last CSV file stays temporary.
    u32 end = s.end;
    if (end == 0 && byteLimit == kAmNoLimit) end = h.latestTime();
    // After a proper end the file is already closed, and close() then just returns READ_OK.
    const int closed = csv.close(end, mtime);
    return closed < 0 ? closed : HISTORY_EOF;
}
