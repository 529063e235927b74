#pragma once

// Text rules of the registration window that need no widget: nickname
// normalisation, the pulse-time texts (always written and read with a
// decimal comma, whatever the system's locale) and the model table.

#include <QString>
#include <QStringList>

#include <optional>

namespace zelto::registry {

// Every accented letter of the mapping table replaced by its plain letter;
// all other characters unchanged. "ñ" becomes "N"; "ä" and "Ñ" stay.
QString RACT(const QString &texto);

// Leading and trailing blanks and control characters removed, and every run
// of two or more spaces inside replaced by one space.
QString RemoveEspaco(const QString &str);

// The nickname as the window stores it: RACT, RemoveEspaco, then the
// letters a to z in upper case (every other character as it is).
QString normalizeNickname(const QString &text);

// A whole decimal number: an optional sign and digits, nothing else.
std::optional<int> readInteger(const QString &text);

// A decimal number written with a comma: optional sign, digits, an optional
// comma with more digits ("5," and ",5" included). A point stands for the
// comma, as an operator types it on a keyboard whose decimal key gives a
// point ("0.7" is 0,7). An empty text, a lone comma or anything else is not
// a number.
std::optional<double> readTempo(const QString &text);

// `value` with `decimals` decimals and a comma: 1.5 -> "1,5" (one decimal)
// or "1,50" (two decimals).
QString formatTempo(double value, int decimals);

// The time editor's typing aid: what a time text becomes after the operator
// changed it. A point typed is the comma; a lone digit gets the comma
// appended; three characters are read as digits and turned into tenths
// ("15," and "1,5" both give "1,5"). Returns nullopt, with `bad` set to the
// unreadable text, when the text is not digits.
std::optional<QString> tempoTyped(const QString &text, QString *bad);

// What the operator is told when the time of output n cannot be read (typed,
// left or saved): the field, the output and the form a time takes.
QString tempoRefusal(int n);

// The model table of the window: the number of input and of output rows a
// model has; 0 for a name that is not a model.
int modelChannels(const QString &modelo);
QStringList modelNames();

// The two-digit text of a channel or a display position 1 … 20: "01" … "20".
QString twoDigits(int n);

} // namespace zelto::registry
