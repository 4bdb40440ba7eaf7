// Radio discovery of the Windows build. The radio hub is built on the
// runtime layer, which this build leaves out (the runtime's classes are
// reached only through the bench on the development machine), so the
// Windows library behaves as a computer without a Bluetooth radio: no hub
// for it, and nothing told.
#include "core/manager.h"

namespace qx {

void FindBluetoothRadios() {}

}  // namespace qx
