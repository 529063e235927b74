#pragma once

namespace zelto::sqlite {

// Primary SQLite result codes: the low byte of an extended code
// (primary(code)).
enum Code : int {
    Error = 1,
    Internal = 2,
    Perm = 3,
    Busy = 5,
    Locked = 6,
    NoMem = 7,
    ReadOnly = 8,
    Interrupt = 9,
    IoErr = 10,
    Corrupt = 11,
    Full = 13,
    CantOpen = 14,
    Protocol = 15,
    Constraint = 19,
    Auth = 23,
    NotADb = 26,
};

// The database file was moved or removed while it was open (its folder with
// it, when the folder has gone): SQLite then refuses every write to it.
constexpr int ReadOnlyDbMoved = ReadOnly | (4 << 8);

// A statement named a table the file does not hold (another program
// dropped it). SQLite reports it as its general error ("no such table");
// the storage layer gives it an extended code of its own, past SQLite's, so
// that wherever the failure's code goes with its message, the message
// (missingTablesText()) is known to be the sentence the operator is shown.
constexpr int NoSuchTable = Error | (1 << 16);

// A file beside the database that SQLite needs (its journal, its WAL, the
// WAL's index) cannot be opened because another program's thing stands at
// its name, which the guard never opens (guardedvfs.h): SQLITE_CANTOPEN with
// an extended code of the storage layer's own, whose message
// (companionTakenText()) names the name and the thing.
constexpr int CompanionTaken = CantOpen | (1 << 16);

// The whole file found damaged by the program's own look at it (after a
// commit, CommittedFile; under a transaction, journalvfs.h), not by a
// table's statement meeting a damaged page of its own: SQLITE_CORRUPT with
// a mark of ours, which fails the whole batch (failsOneTable()).
constexpr int FileDamaged = Corrupt | (1 << 16);

// Not one of SQLite's codes: a lock the program's own event writer held for
// longer than a connection waits for it (DatabaseOptions::ownWriterWaitMs),
// a commit that the disk does not finish. A busy failure all the same, but no
// other program's.
constexpr int BusyOwnWriter = Busy | (0x80 << 8);

constexpr int primary(int code)
{
    return code & 0xff;
}

// The bits by which a code of ours differs from SQLite's: everything past
// its extended codes (NoSuchTable's) and the top bit of the extended byte,
// which SQLite never sets (BusyOwnWriter's).
constexpr int OwnMarks = ~0xffff | (0x80 << 8);

// The code as SQLite gave it, without a mark of ours.
constexpr int reported(int code)
{
    return code & ~OwnMarks;
}
static_assert(reported(BusyOwnWriter) == Busy && reported(NoSuchTable) == Error && reported(CompanionTaken) == CantOpen
              && reported(FileDamaged) == Corrupt);

// Whether a failed statement of the event writer was refused by the table it
// wrote to (a trigger, a constraint, a damaged page of the table, a missing
// table: the table's own trouble) rather than failing for the database as a
// whole. These fail the whole batch: another connection's lock, a read-only
// file or folder, a full or failing disk, a file that cannot be opened or is
// not a database, memory, an interrupted statement, and a failure that did
// not come from SQLite at all (code 0). A failed commit fails the whole
// batch, unless its code is one of a table's own and tables refused their
// entries in that transaction with the same result (a damaged page of
// theirs): those tables are withheld and the batch is written anew without
// them (BatchAttempt::withhold).
constexpr bool failsOneTable(int code)
{
    if (code == FileDamaged)
        return false;
    switch (primary(code)) {
    case 0:
    case Perm:
    case Busy:
    case Locked:
    case NoMem:
    case ReadOnly:
    case Interrupt:
    case IoErr:
    case Full:
    case CantOpen:
    case Protocol:
    case Auth:
    case NotADb:
        return false;
    default:
        return true;
    }
}

} // namespace zelto::sqlite
