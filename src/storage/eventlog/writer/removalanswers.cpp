#include "storage/eventlog/writer/removalanswers.h"

#include "core/queuedcall.h"

#include <QCoreApplication>
#include <QPointer>

namespace zelto::writer {

void answerRemoval(const Entry &entry, const QString &error)
{
    if (!entry.done() || !QCoreApplication::instance())
        return;
    postTo(QCoreApplication::instance(), [context = QPointer<QObject>(entry.context()), done = entry.done(), error] {
        if (context)
            done(error);
    });
}

} // namespace zelto::writer
