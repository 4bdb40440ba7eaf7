/*
 * Turns two kinds of runtime object into plain byte strings: text is cut unit by unit, while
 * buffer contents are copied raw, zero bytes included.
 */
#include "radio/runtime.h"

#include "radio/radio_text.h"

namespace qx {

std::string HStringText(const HString& text) {
  UINT32 length = 0;
  const PCWSTR units = text.Raw(&length);
  return WideToString(units, length);
}

std::string BufferToString(IBuffer* buffer) {
  // The result is also empty on failure, so callers cannot tell the two apart.
  if (buffer == nullptr) return {};
  const ComPtr<IBuffer> held(buffer);
  ComPtr<IBufferByteAccess> access;
  if (FAILED(held.As(&access)) || !access) return {};
  UINT32 length = 0;
  if (FAILED(buffer->get_Length(&length))) return {};
  BYTE* bytes = nullptr;
  if (FAILED(access->Buffer(&bytes)) || (bytes == nullptr && length > 0)) return {};
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

}  // namespace qx
