// Line assembly for every link's sink: received text waiting to be cut into
// lines at the end of frame. Every complete line is taken at once, in order;
// a LF right after a CR terminator belongs to that terminator, not to the
// next line. The text is capped: a peer that never sends a terminator cannot
// make it grow without bound.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

class ReceivedText {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  // owner names the device in the standard-output line written when the cap
  // drops old bytes.
  void Append(std::string_view text, const std::string& owner);
  bool Holds(const std::string& endOfFrame) const;
  // Every complete line, trailing blanks, tabs, CR and LF removed; the
  // unterminated rest stays.
  std::vector<std::string> TakeLines(const std::string& endOfFrame);
  const std::string& Text() const { return text_; }
  // Empties the text; afterCr tells whether what was dropped ended in CR,
  // so that a LF coming next is taken as part of it.
  void Clear(bool afterCr = false);

 private:
  void DropLfAfterCr();

  std::string text_;
  bool skipLf_ = false;
  bool capReported_ = false;
};

// Removes trailing blanks, LF, CR and tabs.
std::string TrimLine(std::string line);

}  // namespace qx
