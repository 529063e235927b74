#include "core/showntext.h"

#include <gtest/gtest.h>

using namespace zelto;

namespace {

// Whether `text` holds a half of a pair of surrogates on its own.
bool splitsACharacter(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && (i + 1 == text.size() || !text.at(i + 1).isLowSurrogate()))
            return true;
        if (text.at(i).isLowSurrogate() && (i == 0 || !text.at(i - 1).isHighSurrogate()))
            return true;
    }
    return false;
}

const QString kClef = QString::fromUtf8("\xF0\x9D\x84\x9E"); // one character, two UTF-16 units

} // namespace

TEST(LeftWhole, CutsAtTheSizeAndNeverInsideACharacter)
{
    const QString pair = QStringLiteral("ab") + kClef + QStringLiteral("cd"); // a b [hi lo] c d
    const struct {
        QString text;
        qsizetype size;
        QString expected;
    } cases[] = {
        {QStringLiteral("abc"), 3, QStringLiteral("abc")},  // at the bound: whole
        {QStringLiteral("abc"), 10, QStringLiteral("abc")}, // under it
        {QStringLiteral("abcd"), 3, QStringLiteral("abc")}, // one over
        {QStringLiteral("abc"), 0, QString()},
        {QStringLiteral("abc"), -1, QString()},
        {QString(), 5, QString()},
        {pair, 2, QStringLiteral("ab")},
        {pair, 3, QStringLiteral("ab")},         // would end on the pair's first half
        {pair, 4, QStringLiteral("ab") + kClef}, // the pair whole
        {kClef, 2, kClef},                       // a text of one pair, at the bound
        {kClef, 1, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " / " + std::to_string(c.size));
        EXPECT_EQ(leftWhole(c.text, c.size), c.expected);
    }
}

TEST(ShownText, NoCutSplitsACharacterAtAnyBound)
{
    QString text;
    for (int i = 0; i < 40; ++i)
        text += (i % 3 == 0 ? kClef : QStringLiteral("x"));
    for (int size = 0; size <= text.size() + 1; ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(splitsACharacter(leftWhole(text, size)));
        EXPECT_FALSE(splitsACharacter(shownText(text, size, 1)));
        EXPECT_FALSE(splitsACharacter(shownEnds(text, size)));
    }
}
