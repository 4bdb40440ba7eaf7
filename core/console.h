// Standard output lines of the library. Lines from different threads never
// interleave.
#pragma once

#include <string_view>

namespace qx {

void PrintLine(std::string_view line);

}  // namespace qx
