#pragma once

// The detail's sentences of the store's state, a sentence to an entry
// (storewords.cpp puts them after the summary). For the words' own files
// only.

#include "storage/eventlog/state/wordparts.h"

#include <QList>
#include <QStringList>

namespace zelto::storewords {

// The wider count of the first line, named: the rows lost before this
// record that the operator has not put away; and after an end that tells no
// loss, the exit's count since the start. Each a number of its own span,
// never read as this wait's loss.
void sinceText(const StoreState &state, const LostClauses &lost, bool ended, QStringList &detail);

// The fault of the whole file, and what waits behind it.
void faultText(const Waits &waits, const StoreState &state, QStringList &parts);

// The tables whose entries wait behind their refusal, by cause: what of
// theirs waits; and that the other tables' rows are being stored, while
// they are in fact (`storing`).
void refusalsText(const StoreState &state, const Waits &waits, QStringList &parts);

// The tables known to refuse some of their rows only from those they refused
// earlier, in the past, with the day (the program runs for days): «A tabela
// do dispositivo 01 recusou os eventos "Saida" em 29/12/2026 às 10h41.»
void refusedEarlierText(const StoreState &state, QStringList &parts);

// The rows given up since everything was last stored, by cause: a table
// that refused rows of one Evento is told as refusing those.
void givenUpText(const StoreState &state, QStringList &parts);

// The rows the queue's bound let go since everything was last stored, by
// cause, each said once: as the disk did not keep up, as a slow table or the
// tries of tables that refuse held the others back, or while they waited
// (for a cause the detail tells already, `told`, without it again).
void letGoText(const StoreState &state, const QList<StoreWhy> &told, QStringList &parts);

// What was done with what waited, besides storing it: the logs cleared and
// the devices deleted after entries of theirs waited.
void doneText(const StoreState &state, QStringList &parts);

} // namespace zelto::storewords
