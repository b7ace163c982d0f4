#pragma once
// Adding or deleting a wire shifts every later slot, one journalled write per changed address, so a
// power cut in the middle would leave a table nobody configured (one slot doubled, or one slot
// holding a source and the next wire's destination). Before such an edit its intent is stored
// through the parameter database's intent record: the edit, and the CRC-32 of the table before and
// after it. At the next start the table is finished or left as it was; never anything else.
#include "base/types.h"
#include "wiring/wire_table.h"

enum class WireEditKind : u8 { Add = 1, Delete = 2 };

// Stores the intent of inserting wire at slot (Add) or deleting the wire in slot (Delete) on the
// table as it is now. False when it could not be stored (the edit then goes ahead unguarded).
bool begin_wire_edit(WireEditKind kind, u16 slot, WireSlot wire);
// Empties the intent record after the edit's last write.
void end_wire_edit();
// Empties the intent record when it holds anything (the table is emptied as a whole).
void drop_wire_edit();

// Start-up: an edit whose intent is still stored is finished when the table is one of its
// interrupted states, and the intent is emptied. Answers true when slots were rewritten.
bool recover_wire_edit();
