#pragma once
// Standard input, output and error that the process was started without (`quillmere >&- 2>&-`)
// would be taken by the next files it opens, and the console would print into them (the state
// directory's lock, a memory file, a peer's socket).

// Opens /dev/null on each of the three that is closed, before anything else is opened; false when
// that fails.
bool openMissingStandardStreams();
