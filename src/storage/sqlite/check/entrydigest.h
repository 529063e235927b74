#pragma once

// The digest the check for damage (damagecheck.h) compares an index's
// entries with its table's rows by, as a function of SQL.

struct sqlite3;

namespace zelto::entrydigest {

// The digest of a set of entries (zelto_entries(value, ...), an aggregate):
// the sum, modulo 2^64, of a hash of each entry's values in their order. The
// same entries in any order give the same digest; an entry that differs in
// any value (another table's, a row's key changed) gives another. A number
// hashes as its value, whether stored as an integer or a real.
inline constexpr const char *kFunction = "zelto_entries";

// Registers it on the connection `handle`; throws SQLite's refusal as a
// StorageError.
void registerOn(sqlite3 *handle);

} // namespace zelto::entrydigest
