#pragma once

#include "storage/eventstoretypes.h"

#include <QString>

namespace zelto {

// What the operator is told of the store's state: a summary, one line that
// tells the whole state (what waits, what was lost, or the end with its
// count), and the detail after it (each table's reason, each cause); both
// empty: nothing to tell. Whether it is shown as trouble (rows wait, or rows
// were given up or let go since everything was last stored), whether the
// operator may put it away (nothing waits any more: it tells the end of a
// wait), and whether it leaves by itself after a short while (an end that
// lost nothing).
struct StoreWords {
    QString summary;
    QString detail;
    bool coloured = false;
    bool dismissible = false;
    bool leavesByItself = false;
    // The summary and the detail as one text.
    QString text() const { return detail.isEmpty() ? summary : summary + QLatin1Char(' ') + detail; }
    bool empty() const { return summary.isEmpty(); }
    bool operator==(const StoreWords &) const = default;
};

// The words for `state`, worked out from it alone: a wait is in the text
// exactly while its entries wait, with the cause of each (the fault of the
// whole file, each table's own reason); the rows given up and let go since
// everything was last stored, by cause; and once nothing waits, the end:
// what was done with what waited, with the exit's count of the rows that
// could not be stored ("… exceto N …").
StoreWords storeWords(const StoreState &state);

// "Não foi possível gravar eventos no banco de dados (cause). Os eventos
// aguardam …": the words for rows waiting behind a fault of the whole file.
QString eventsWaitingText(const QString &cause);

} // namespace zelto
