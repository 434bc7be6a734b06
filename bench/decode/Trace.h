#pragma once

#include <QString>

namespace decodetrace {

// Runs every strategy of the engine on its own, outside the decoder's scheduling, on the
// first `frames` frames of every item: on the whole frame, on the eyepiece crop the decoder
// would use, and (when the item gives the symbol's corners) on a crop around the symbol.
// Prints one JSON line per item and a table per class of where symbols are seen and lost.
int runTrace(const QString &itemsFile, int frames);

} // namespace decodetrace
