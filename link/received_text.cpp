#include "link/received_text.h"

#include "core/console.h"

namespace qx {

std::string TrimLine(std::string line) {
  const auto end = line.find_last_not_of(" \n\r\t");
  line.erase(end == std::string::npos ? 0 : end + 1);
  return line;
}

void ReceivedText::Append(std::string_view text, const std::string& owner) {
  text_.append(text);
  DropLfAfterCr();
  if (text_.size() > kCapacity) {
    text_.erase(0, text_.size() - kCapacity);
    if (!capReported_) {
      PrintLine("Receive buffer of " + owner + " full: oldest bytes dropped");
      capReported_ = true;
    }
  }
}

bool ReceivedText::Holds(const std::string& endOfFrame) const {
  return !endOfFrame.empty() && text_.find(endOfFrame) != std::string::npos;
}

std::vector<std::string> ReceivedText::TakeLines(const std::string& endOfFrame) {
  std::vector<std::string> lines;
  if (endOfFrame.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    if (skipLf_ && start < text_.size()) {
      if (text_[start] == '\n') ++start;
      skipLf_ = false;
    }
    const std::size_t found = text_.find(endOfFrame, start);
    if (found == std::string::npos) break;
    const std::size_t end = found + endOfFrame.size();
    lines.push_back(TrimLine(text_.substr(start, end - start)));
    start = end;
    skipLf_ = endOfFrame.back() == '\r';
    capReported_ = false;
  }
  text_.erase(0, start);
  return lines;
}

void ReceivedText::Clear(bool afterCr) {
  text_.clear();
  skipLf_ = afterCr;
  capReported_ = false;
}

void ReceivedText::DropLfAfterCr() {
  if (!skipLf_ || text_.empty()) return;
  if (text_.front() == '\n') text_.erase(0, 1);
  skipLf_ = false;
}

}  // namespace qx
