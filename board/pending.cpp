// TEMPORARY: mode handlers that are not written yet. Each one answers like an
// unknown mode, so that the program links and no mode pretends to work.
// Delete an entry as soon as its real handler lands in its own module.
#include "board/plv.h"
#include "cgikit/error.h"

