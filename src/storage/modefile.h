#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

namespace zelto {

// A mode file that cannot be read, parsed or written. what() is the UTF-8
// form of message().
class ModeFileError : public std::runtime_error
{
public:
    explicit ModeFileError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// The mode file "Dados/config.xml": the element Vek/Parametro/Expansao holds
// "S" for dashboards with expansion boards, anything else for those without.
class ModeFile
{
public:
    static QString defaultPath();

    // A new mode file holding `mode`: the declaration, a line break and the
    // root element on one line, no trailing line break.
    static QByteArray createdContent(const QString &mode = QStringLiteral("N"));

    // The mode at start-up. A missing file is created with "N"; a file of zero
    // bytes means "N" and is left alone; otherwise the text of the first
    // "Expansao" of the root's first "Parametro" ("" without "Expansao").
    // Throws ModeFileError when the file cannot be read or written, is not
    // well-formed XML or has no "Parametro".
    static QString readOrCreate(const QString &path);

    // Stores `mode` for the next start: into the existing document, keeping
    // everything else it holds, or as a new file when the file is missing,
    // empty, or cannot be read as the mode file (unreadable, not well-formed,
    // no "Parametro"). The old file stays as it was when this fails
    // (ModeFileError, naming why the file could not be written).
    static void write(const QString &path, const QString &mode);
};

} // namespace zelto
