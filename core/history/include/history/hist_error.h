#pragma once
// The one error enumeration of the history subsystem, returned by value.
namespace history {

enum class HistError {
    Ok = 0,
    End,          // no more bytes: the data ended on a record boundary
    Truncated,    // the data ended inside a record
    BadEscape,    // FE FE or FE FF
    BadChecksum,  // a record's checksum does not match its bytes
    BadRecord,    // an unknown identifier, a field out of range or an identifier inside a record
    Io,           // a file or directory call failed
};

}  // namespace history
