/* A C host includes the public header. */
#include "qxcomm/qxcomm.h"

static void OnEvent(BSTR message, BSTR source, int32_t code, int32_t sequenceNumber) {
  (void)message;
  (void)source;
  (void)code;
  (void)sequenceNumber;
}

/* Compiling this as C is the check: the structs, the cast and the callback type must work without
   any C++. */
int qx_c_header_check(void) {
  DeviceInfo info = {0};
  DeviceRef* ref = (DeviceRef*)&info;
  HostCallback callback = OnEvent;
  (void)ref;
  (void)callback;
  return (int)sizeof(InstrumentAdvInfo);
}
