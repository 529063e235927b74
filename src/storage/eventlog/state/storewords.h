#pragma once

#include "storage/eventlog/state/storestate.h"

#include <QString>
#include <QStringList>

namespace zelto {

// What the operator is told of the store's state: a summary, one short line
// that tells the whole state (what waits: which devices, or how many, and
// why in a word or two; the rows lost since everything was last stored, with
// why; or the end with its count), and the detail after it, sentence by
// sentence (each table's reason, each cause, the database's own words cut to
// a bound); both empty: nothing to tell. Whether it is shown as trouble (the
// trouble goes on, or the first line counts rows lost), whether the operator
// may put it away (nothing waits and no table gives rows up any more: it
// tells the end), and whether it leaves by itself after a short while (an
// end that tells no loss). A state that changes only in a count keeps the
// same sentences.
struct StoreWords {
    QString summary;
    QStringList detailSentences;
    bool coloured = false;
    bool dismissible = false;
    bool leavesByItself = false;
    // The detail's sentences as one text, a blank between them.
    QString detailText() const { return detailSentences.join(QLatin1Char(' ')); }
    // The summary and the detail as one text.
    QString text() const { return detailSentences.isEmpty() ? summary : summary + QLatin1Char(' ') + detailText(); }
    bool empty() const { return summary.isEmpty() && detailSentences.isEmpty(); }
    bool operator==(const StoreWords &) const = default;
};

// The words for `state`, worked out from it alone, each sentence true of
// it and said once (the detail adds to the summary, never says it again).
// The summary's clauses, each naming its own devices: a damaged table, with
// what the operator must do ("substitua o arquivo"); a table that refuses
// some of its rows and stores the others, as refusing those ("recusa os
// eventos \"Saida\""), not as waiting; what waits, with its cause in a noun
// phrase that agrees with whatever it follows (the fault of the whole file
// only while nothing can be stored, each table's own reason otherwise, the
// writer's pace while its batches run long); rows that waited and are still
// being stored, of the tables whose rows waited; and the rows lost: this
// record's, with their devices and why, then, where the operator has not
// seen every row lost by then (`lostPutAway`: the state's `lost` when the
// operator last put the words away, 0 before; the log passes those before
// this record), those with what they count since ("desde o último aviso
// fechado", "desde o início" before any), or the count since the start
// where that is more; every count with its noun, and named in the detail.
// Rows lost that were not put away are told by every later state's words
// until they are: those words never leave by themselves.
// "Os eventos dos outros dispositivos continuam sendo gravados" only while
// entries wait and another table's rows are in fact being stored
// (`storing`). Once the trouble is over (nothing waits, no table refuses
// some of its rows), the end: what was done with what waited (a log cleared
// as asked is told as that, first), with the rows lost. The detail tells,
// a sentence to an entry, each table's reason and each loss by cause,
// counted as "nesta ocorrência".
StoreWords storeWords(const StoreState &state, int lostPutAway = 0);

// "Não foi possível gravar eventos no banco de dados (cause).", "Eles serão
// gravados …": the sentences for rows waiting behind a fault of the whole
// file (that they wait is the summary's).
QStringList eventsWaitingSentences(const QString &cause);

} // namespace zelto
