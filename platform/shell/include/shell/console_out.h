#pragma once
// The console's output. The process's standard output receives everything; the connection that
// ioGlobalStdSet installs (the network console) receives a copy until it fails or is replaced.
#include <cstddef>
#include <cstdio>

// Stand-in of the I/O system's global standard descriptors: for 1 or 2, newFd (-1 for none)
// becomes the connection the console output is copied to. Input stays with each shell session.
void ioGlobalStdSet(int stdFd, int newFd);
// The connection set for 1 or 2, else -1.
int ioGlobalStdGet(int stdFd);

namespace shell {

// Writes to the process's standard output and to the network console; a connection that fails
// is dropped from the copy (never a signal).
void consoleWrite(const char* data, std::size_t length);
int consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A stdio stream over consoleWrite, for code that writes to a FILE*. Lives for the whole program.
FILE* consoleStream();

}  // namespace shell
