#pragma once
// What a stopped instrument recorded: its history copied out of the state directory by the
// history tool and read by the independent decoder's scripts (tests/app/recorded_*.py).
#include <string>
#include <vector>

#include "running_instrument.h"

namespace apptest {

// The lines the reader script prints of the extracted history.
std::vector<std::string> recordedLines(const RunningInstrument& q, const std::string& script);
// The group messages, alarm and batch records, one line each (recorded_events.py).
std::vector<std::string> recordedEvents(const RunningInstrument& q);

// Lines for a failure message, each ended.
std::string joined(const std::vector<std::string>& lines);
std::size_t countOf(const std::vector<std::string>& lines, const std::string& line);

}  // namespace apptest
