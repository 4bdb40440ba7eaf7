#include "core/manager.h"

namespace qx {

// COM ports of dongles and rotary tables are found once the serial layer is in.
void FindAlreadyConnectedDevice() {}

}  // namespace qx
