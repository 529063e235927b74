#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <mutex>

namespace zelto::test {

// Captures the program's log lines (its warnings and information, in its
// categories zelto.*, from any thread) while it lives; they are not printed
// meanwhile. Qt's own lines go on to the handler in force before the first
// capture (test_main's check of Qt warnings). Captures nest: the innermost
// one gets the lines, and the one before gets them again once it is gone.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Warnings and information, in the order logged.
    QStringList lines() const;
    // Those of `lines()` that contain `part`.
    QStringList containing(const QString &part) const;
    // Only the warnings, and how many of them contain `part`.
    QStringList warnings() const;
    int countWarnings(const QString &part) const;

    // For EXPECT_TRUE / ASSERT_TRUE: exactly `times` lines contain `part`;
    // no line contains `part`. A failure lists every line captured.
    ::testing::AssertionResult logged(const QString &part, int times = 1) const;
    ::testing::AssertionResult notLogged(const QString &part) const;

private:
    struct Line {
        QtMsgType type;
        QString text;
    };
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);
    QString listed() const;

    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    QList<Line> m_lines;
};

} // namespace zelto::test
