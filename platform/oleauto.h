// OLE Automation strings. A BSTR points at UTF-16 units that follow a 32-bit
// byte length and end with one zero unit. The library itself provides these
// four functions (and exports them) because hosts on this platform have no
// system library that does.
#pragma once

#include "platform/wintypes.h"

#if defined(_WIN32)
#include <oleauto.h>
#else

#if defined(QX_BUILDING_LIBRARY)
#define QX_OLE_API __attribute__((visibility("default")))
#else
#define QX_OLE_API
#endif

extern "C" {

// A new BSTR holding the zero-ended text; null for a null text.
QX_OLE_API BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of exactly length units copied from text (zero units when text is
// null); a length of 0 still gives a valid, empty BSTR.
QX_OLE_API BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// The stored length in units; 0 for null.
QX_OLE_API UINT SysStringLen(BSTR text);
// Frees a BSTR from the functions above; null is ignored.
QX_OLE_API void SysFreeString(BSTR text);

}  // extern "C"
#endif  // defined(_WIN32)
