#pragma once
// Between the table and the locks: initialise_x empties the table before creating the locks.
void resetExchangeTable();
