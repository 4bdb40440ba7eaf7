#include "core/manager.h"

namespace qx {

// FTDI chips are found once the FTDI driver layer is in.
void FindFTDIDevices() {}

}  // namespace qx
