// Whole-text matchers for the patterns the library applies to text from
// instruments and hosts. Peer text has no length limit, and a backtracking
// regex engine recurses once per character, so these run in one linear pass
// and give exactly the results of the ECMAScript patterns in constants.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qx {

// VALUE_REGEX: an optional sign ("+", blank or "-"), digits, a point, digits,
// an optional blank and an optional tolerance sign (">", "<" or "=").
bool MatchValue(std::string_view text);

// MODEL_REGEX: the instrument id of an identification reply, from the last
// model-family prefix (QX, KL, ZU, WD, JH, VN) on the first line to the end of
// that line; nothing when the first line holds no prefix.
std::optional<std::string> MatchModel(std::string_view text);

// BT_RST_REGEX, case-insensitive: "BT", an optional blank, "RST".
bool MatchBtRst(std::string_view text);

}  // namespace qx
