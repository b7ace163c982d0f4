#pragma once
// Pipe devices: a named device whose every write is one message of a bounded queue and whose every
// read takes one message (cut to the reader's buffer), blocking while the queue is empty or full.
// A descriptor opened with O_NONBLOCK never waits: its read of an empty pipe and its write to a
// full one fail with EAGAIN.
// Deleting the device ends the stream: a reader then gets the messages still queued, and after
// them 0 (end of file) instead of waiting for ever.
#include <string>

namespace ios {

// I/O control: arg int*, the number of messages queued.
constexpr int FIONMSGS = 2;

// -1 when the name is taken, or the sizes are not positive.
int pipeDevCreate(const std::string& name, int nMessages, int nBytes);
// Removes the device and ends its stream; open descriptors stay valid until closed.
int pipeDevDelete(const std::string& name);

}  // namespace ios
