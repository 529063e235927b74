#pragma once

#include <QString>

namespace zelto {

// The most text the program lays out in one message: far more than any of
// its own messages, well under a screen's worth, so that a text from
// another program or a device (a name, an address) never costs the
// window's thread more than a screen's layout.
inline constexpr int kShownTextSize = 1000;
inline constexpr int kShownTextLines = 30;
// The most of one value (a nickname, an address) a message shows.
inline constexpr int kShownValueSize = 100;

// The first `size` characters of `text` at most, one fewer where the last
// would be the first half of a pair of surrogates: the one cut of a text
// that never splits a character.
QString leftWhole(const QString &text, qsizetype size);

// `text` as it is shown: whole when it has at most `size` characters and
// `lines` lines; otherwise cut there (a pair of surrogates is never split)
// and ended by "…". A short last line (at most a quarter of `size`: a
// message's question) is kept whole after the cut, so that a long value
// before it never hides what the operator is asked.
QString shownText(const QString &text, int size = kShownTextSize, int lines = kShownTextLines);

// `text` whole when it has at most `size` characters; otherwise its
// beginning and its end (where a count or a question is), about half of
// `size` each, with "…" between them (a pair of surrogates is never split).
QString shownEnds(const QString &text, int size = kShownTextSize);

} // namespace zelto
