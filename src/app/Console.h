// The front end for machines without a desktop: the same AppState on a QCoreApplication,
// pairing questions on the controlling terminal, start-up offers as lines on standard error.
#pragma once

#include "base/Runtime.h"
#include "store/Store.h"

namespace vantorel::Console {

// Returns when the event loop ends. noDisplay says why this mode was chosen.
int run(int argc, char** argv, bool noDisplay, Executors& executors, Store& store);

}  // namespace vantorel::Console
