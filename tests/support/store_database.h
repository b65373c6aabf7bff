// The program's SQLite file opened from outside, as another program would, to set up a store or
// read back what the program left in it.
#pragma once

#include "core/platform/c_handles.h"

#include <string>
#include <vector>

// db/license.db under the working directory; raises when SQLite can't open it.
database_handle open_store_directly();

// Raises with SQLite's own message when the statements fail.
void execute_directly(const std::string& sql);

// The first column of every row the query returns, as text; NULL reads as "NULL".
std::vector<std::string> read_column_directly(const std::string& sql);

// Every write to the ledger's tables fails from here on, as on a read-only file, while reading
// still works. Triggers hold even for root, whom file permissions would not stop.
void refuse_ledger_writes();
void allow_ledger_writes();
