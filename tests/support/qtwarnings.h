#pragma once

// Qt's own warnings fail the test they come in, unless it expects them.

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace zelto::test {

// Whether a message is one of the program's log lines (its categories are
// zelto.*, src/core/logging.h), not Qt's.
bool isProgramLine(const QMessageLogContext &context);

// Installs the check of every message (test_main does, before the tests):
// the program's log lines are printed as they are; a warning or critical
// message of Qt (any other category) that no ExpectedWarnings in force
// names fails the running test, from whatever thread it comes. The few
// lines the offscreen platform and a machine without a session always print
// are let through (see qtwarnings.cpp).
void checkQtWarnings();

// Hands a message to the check (LogCapture gives it those that are not the
// program's log lines).
void checkMessage(QtMsgType type, const QMessageLogContext &context, const QString &text);

// While it lives, Qt warnings that contain one of `parts` are expected: they
// do not fail the test (they may come or not; `seen()` counts them).
class ExpectedWarnings
{
public:
    explicit ExpectedWarnings(QStringList parts);
    ~ExpectedWarnings();
    ExpectedWarnings(const ExpectedWarnings &) = delete;
    ExpectedWarnings &operator=(const ExpectedWarnings &) = delete;

    int seen() const;

private:
    friend bool expected(const QString &text);
    QStringList m_parts;
    int m_seen = 0; // guarded by the scopes' lock
};

} // namespace zelto::test
