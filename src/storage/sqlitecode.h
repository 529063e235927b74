#pragma once

namespace zelto::sqlite {

// Primary SQLite result codes: the low byte of an extended code
// (primary(code)).
enum Code : int {
    Error = 1,
    Perm = 3,
    Busy = 5,
    Locked = 6,
    NoMem = 7,
    ReadOnly = 8,
    Interrupt = 9,
    IoErr = 10,
    Full = 13,
    CantOpen = 14,
    Protocol = 15,
    Auth = 23,
    NotADb = 26,
};

// The database file was moved or removed while it was open (its folder with
// it, when the folder has gone): SQLite then refuses every write to it.
constexpr int ReadOnlyDbMoved = ReadOnly | (4 << 8);

constexpr int primary(int code)
{
    return code & 0xff;
}

} // namespace zelto::sqlite
