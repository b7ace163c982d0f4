#pragma once
// The parts of the replay that read the tail and a version 1 journal (memory_journal_tail_replay.cpp).
#include <cstdint>
#include <optional>

#include "memory_journal_decode.h"
#include "memory_journal_format.h"

namespace hw::journal::detail {

// The batch a tail follows, when its first record belongs to this epoch (a tail begins anew after
// every sync that put a batch on the disk: it names the last batch synced).
std::optional<std::uint32_t> tailFollows(const Source& tail, const Header& header);
// The unbroken run of the tail's records that follows the last batch replayed (out->batches), each
// handed to sink as it checks out, within the work that is left; counted in out->tailRecords.
void replayTail(const Source& tail, const Header& header, Work& work, const EntrySink& sink, Replay* out);

// A version 1 header's epoch, when the page's first bytes are one.
std::optional<std::uint64_t> versionOneEpoch(const std::uint8_t* header);
void replayVersionOne(const Source& file, std::uint64_t epoch, Work& work, const EntrySink& sink, Replay* out);

}  // namespace hw::journal::detail
