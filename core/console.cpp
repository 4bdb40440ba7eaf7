#include "core/console.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/static_mutex.h"

namespace qx {

namespace {
// Constant-initialised and trivially destroyed, so lines written while the
// library is being unloaded still find it intact.
constinit StaticMutex consoleMutex;
}  // namespace

void PrintLine(std::string_view line) {
  // One write for the line and its end: the host writes to the same stream
  // under locks of its own, and the stream keeps only a single call whole.
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  std::lock_guard<StaticMutex> lock(consoleMutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qx
