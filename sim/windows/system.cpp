// What the bench asks of the system when it is built as the Windows FTDI
// driver (ftd2xx.dll for the Windows tests): the events a host hands to
// FT_SetEventNotification are the system's own, so they are set as the real
// driver sets them.
#include "platform/wintypes.h"
#include "sim/bench.h"

namespace sim {

bool SignalHostEvent(void* event) { return SetEvent(static_cast<HANDLE>(event)) != FALSE; }

// The bench's threads go unnamed here: names are given where pthreads are
// the platform's own.
void NameThisThread(const char*) {}

}  // namespace sim
