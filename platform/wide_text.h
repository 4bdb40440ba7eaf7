// Text in the platform's 16-bit units (WCHAR): the system's calls take and
// give it and BSTRs hold it. Library code spells it WideString and its
// literals QX_WIDE("..."), so the same code builds where the unit is wchar_t
// (Windows) and where it is char16_t.
#pragma once

#include <string>
#include <string_view>

#include "platform/wintypes.h"

using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

#if defined(_WIN32)
#define QX_WIDE_UNITS(text) L##text
#else
#define QX_WIDE_UNITS(text) u##text
#endif
#define QX_WIDE(text) QX_WIDE_UNITS(text)
