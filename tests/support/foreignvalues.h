#pragma once

// Values another program can store in the database that the program must
// read, use and show without harm. Each is an SQL expression for the stored
// value, the seed of a case: the suite's tests replay every one, and a fuzz
// harness can start from them.

namespace zelto::test::seeds {

struct Stored {
    const char *name;
    const char *sql;
};

// A text of 10 MB, far longer than any field.
inline constexpr const char *kLongText = "printf('%.*c', 10000000, 'A')";
// 10 MB of 'ç' stored as UTF-8 (two bytes each), and as Latin-1 (one byte
// each, not valid UTF-8).
inline constexpr const char *kLongUtf8Text = "printf('%.*c', 5000000, 'ç')";
inline constexpr const char *kLongLatin1Text = "replace(hex(zeroblob(5000000)), '0', CAST(X'E7' AS TEXT))";

// Values of a number column (a count of channels, an output's time) that
// are no number the system can use.
inline constexpr Stored kBadNumbers[] = {
    {"a text", "'abc'"},
    {"NaN written as text", "'nan'"},
    {"infinity written as text", "'inf'"},
    {"a huge real", "1e300"},
    {"infinity", "9e999"},
    {"minus infinity", "-9e999"},
    {"the largest integer", "9223372036854775807"},
    {"the smallest integer", "-9223372036854775808"},
    {"a long text", kLongText},
};

// Sequencial values of another program's row in a device's event table:
// none is a number of the device's numbering, so its next number follows
// the device's last.
inline constexpr Stored kForeignSequencials[] = {
    {"a text", "'abc'"},
    {"NaN written as text", "'nan'"},
    {"the largest integer", "9223372036854775807"},
    {"a huge real", "1e300"},
    {"infinity", "9e999"},
    {"a fraction", "2.5"},
    {"just beyond the field", "2147483648"},
    {"below 1", "-5"},
    {"zero", "0"},
    {"a long text", kLongText},
};

// The last number of the field: the device's numbering goes on after it
// only by numbering its rows again.
inline constexpr const char *kLastSequencial = "2147483647";

} // namespace zelto::test::seeds
