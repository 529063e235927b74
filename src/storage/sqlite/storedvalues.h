#pragma once

// Reading the values another program may have stored in the system's
// fields: texts cut to their field's size, numbers and flags however they
// were written, a bad value named in the log once.

#include <QString>
#include <QVariant>

class QLoggingCategory;

namespace zelto::sql {

// Select-list entry that hands a text column over as its stored bytes, so
// that readText() can tell UTF-8 from text written in a single-byte code
// page: at most the bytes the first `size` characters can take, however
// long the stored text is.
QString rawText(const QString &column, int size);
// Select-list entry for a column of numbers or flags: a text (or blob)
// stored in it comes cut to numberTextSize bytes, more than any number
// written as text takes.
QString boundedValue(const QString &column);
inline constexpr int numberTextSize = 40;

// A stored text as the system keeps it in a field of `size` characters: its
// first `size` characters, UTF-8 when the bytes read are valid UTF-8 (the
// end of a character cut by the read's bound aside), Latin-1 otherwise;
// trailing blanks then dropped; null stays null.
QString readText(const QVariant &value, int size);
bool readBool(const QVariant &value);

// Where a value was read, to name it in the log: the log of the part that
// read it (core/logging.h), the table, the device number of the row (as
// read) and the column.
struct ValuePlace {
    const QLoggingCategory &log;
    QString table;
    QString device;
    QString column;
};

// A stored number, read as the system's field holds it: an integer, a real
// (an integer's fraction dropped) or a number written as text (a decimal
// comma as well as a point); null and a blank text are 0. A value that is
// not a number (a text such as "abc" or "nan"), is not finite, or lies
// outside [min, max] is a bad value: it reads as 0 and is named in the log
// once (badValue()).
int readInt(const QVariant &value, int min, int max, const ValuePlace &place);
double readReal(const QVariant &value, double min, double max, const ValuePlace &place);

// Names a bad value in the place's log, once per place and value for the
// run of the program (from any thread): the same row read again tells
// nothing more.
void badValue(const ValuePlace &place, const QVariant &value);
// Writes `text` to `log` once for the run of the program (from any thread),
// up to a bound on the texts remembered.
void warnOnce(const QLoggingCategory &log, const QString &text);

// The first `size` characters of `text` (a surrogate pair is never split).
QString cut(const QString &text, int size);
QString trimTrailingBlanks(const QString &text);

// Double-quoted identifier; only ever used with the fixed names of the layout.
QString quoted(const QString &identifier);

} // namespace zelto::sql
