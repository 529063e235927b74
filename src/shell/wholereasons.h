#pragma once

#include "storage/storewords.h"

namespace zelto {

// The store's words for `state` (storeWords(state, lostPutAway)) with the
// database's own words whole where storeWords() cuts them to a short bound
// (a trigger's message, the constraint that failed): the band's words, whose
// details window is where a reason is read to its end. A reason is bounded
// only as any message is (kShownTextSize, on one line).
StoreWords wordsWithWholeReasons(const StoreState &state, int lostPutAway);

} // namespace zelto
