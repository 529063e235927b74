#pragma once

#include "storage/eventstoretypes.h"

#include <QString>

namespace zelto {

// What the operator is told of the store's state: a summary, one short line
// that tells the whole state (what waits: which devices, or how many, and
// why in a word or two; the rows lost since everything was last stored, with
// why; or the end with its count), and the detail after it (each table's
// reason, each cause, the database's own words cut to a bound); both empty:
// nothing to tell. Whether it is shown as trouble (rows wait, or rows were
// given up or let go since everything was last stored), whether the operator
// may put it away (nothing waits any more: it tells the end of a wait), and
// whether it leaves by itself after a short while (an end that lost
// nothing). A state that changes only in a count keeps the same sentences.
struct StoreWords {
    QString summary;
    QString detail;
    bool coloured = false;
    bool dismissible = false;
    bool leavesByItself = false;
    // The summary and the detail as one text.
    QString text() const { return detail.isEmpty() ? summary : summary + QLatin1Char(' ') + detail; }
    bool empty() const { return summary.isEmpty() && detail.isEmpty(); }
    bool operator==(const StoreWords &) const = default;
};

// The words for `state`, worked out from it alone, each sentence true of
// it: a wait is in the text exactly while its entries wait, with the cause
// of each (the fault of the whole file only while nothing can be stored,
// each table's own reason otherwise); "os outros dispositivos continuam
// sendo gravados" only while no fault holds the file and rows were stored
// while something waited; the rows given up and let go since everything was
// last stored, by cause, counted as "nesta ocorrência"; and once nothing
// waits, the end:
// what was done with what waited, with the rows lost since everything was
// last stored, and the exit's count since the start (`lost`) apart, named
// so, only when it is more.
StoreWords storeWords(const StoreState &state);

// "Não foi possível gravar eventos no banco de dados (cause). Os eventos
// aguardam …": the words for rows waiting behind a fault of the whole file.
QString eventsWaitingText(const QString &cause);

} // namespace zelto
