#include "core/console.h"

#include <cstdio>
#include <mutex>

namespace qx {

void PrintLine(std::string_view line) {
  static std::mutex* mutex = new std::mutex();  // library threads may print during exit
  std::lock_guard<std::mutex> lock(*mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace qx
