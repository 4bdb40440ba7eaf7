#include "core/manager.h"

namespace qx {

// The computer's radios are found once the radio layer is in.
void FindBluetoothRadios() {}

}  // namespace qx
