// Delivery of events to the host. Every device event and every manager event
// goes through SendEventToHost, which runs the host's callback on a thread of
// its own and waits for it; errors found by the exports themselves go through
// ReportApiError, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "qxcomm/qxcomm.h"

namespace qx {

// The registered callbacks and the decimal separator. Readers on any thread
// see either the old or the new value.
void SetHostCallback(HostCallback callback);
void SetApiCallback(HostCallback callback);
HostCallback GetHostCallback();
HostCallback GetApiCallback();
void SetDecimalSeparator(char separator);
char GetDecimalSeparator();

// Puts the separator into a bare measurement value, widens both texts to
// BSTRs and calls the host on an event thread that it joins. No callback
// registered: the event is dropped.
void SendEventToHost(std::string message, std::string source, std::int32_t code,
                     std::int32_t sequenceNumber);

// Calls the host on the calling thread with code 16, an empty source and -1.
void ReportApiError(std::string message);

// True on a thread that is running the host's callback. The manager uses it
// to hand work that would wait for the sender to a worker of its own.
bool IsHostCallbackThread();

}  // namespace qx
