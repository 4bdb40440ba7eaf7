// The system's message texts and its ANSI code page, as the bench gives them.
// The texts are the bench's own short wording, one per code the bench
// reports; the code page holds ASCII only, so whatever else a text carries
// turns into the default character, as it does on a system whose code page
// lacks it.
#include <cstddef>
#include <string_view>

#include "platform/kernel.h"
#include "sim/bench.h"

namespace {

struct Message {
  DWORD code;
  std::u16string_view text;
};

// Ending as system texts do, with a line break the caller may have to trim.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, u"No error.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"No such file or device.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access refused.\r\n"},
    {ERROR_INVALID_HANDLE, u"Not a valid handle.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory for the call.\r\n"},
    {ERROR_INVALID_DATA, u"No valid data for the request.\r\n"},
    {ERROR_BAD_COMMAND, u"The device did not take the command.\r\n"},
    {ERROR_GEN_FAILURE, u"The device failed.\r\n"},
    {ERROR_NOT_SUPPORTED, u"Not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, u"A parameter is wrong.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer is too small for the data.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"Nothing more to list.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, u"No text for this message number.\r\n"},
    {ERROR_OPERATION_ABORTED, u"The operation was cancelled.\r\n"},
    {ERROR_IO_INCOMPLETE, u"The operation is still under way.\r\n"},
    {ERROR_IO_PENDING, u"The operation goes on in the background.\r\n"},
    {ERROR_INVALID_FLAGS, u"The flags are wrong.\r\n"},
    {ERROR_DEVICE_NOT_CONNECTED, u"The device is not connected.\r\n"},
    {ERROR_NOT_FOUND, u"Not found.\r\n"},
    {ERROR_INVALID_USER_BUFFER, u"The caller's structure is not valid.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"No text in this language.\r\n"},
};

// The bench speaks one language: asked for neutral, a default or English.
bool KnownLanguage(DWORD language) {
  constexpr DWORD kSystemDefault = MAKELANGID(LANG_NEUTRAL, 0x02);
  constexpr DWORD kEnglishUs = MAKELANGID(0x09, SUBLANG_DEFAULT);
  return language == LANG_NEUTRAL || language == LANG_USER_DEFAULT || language == kSystemDefault ||
         language == kEnglishUs;
}

bool Failing(std::string_view call, DWORD fallbackError) {
  if (auto error = sim::bench().faults().Enter(call)) {
    SetLastError(*error != 0 ? *error : fallbackError);
    return true;
  }
  return false;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

extern "C" {

DWORD FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD bufferUnits, va_list*) {
  if (Failing("FormatMessageW", ERROR_NOT_ENOUGH_MEMORY)) return 0;
  // Only texts of the system table, into the caller's buffer; they have no
  // inserts, so IGNORE_INSERTS changes nothing.
  if ((flags & ~(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS)) != 0 ||
      (flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!KnownLanguage(languageId)) return Fail(ERROR_RESOURCE_LANG_NOT_FOUND);
  for (const Message& message : kMessages) {
    if (message.code != messageId) continue;
    const std::u16string_view text = message.text;
    if (bufferUnits < text.size() + 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
    text.copy(buffer, text.size());
    buffer[text.size()] = u'\0';
    return static_cast<DWORD>(text.size());
  }
  return Fail(ERROR_MR_MID_NOT_FOUND);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideUnits, LPSTR output,
                        int outputBytes, LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (Failing("WideCharToMultiByte", ERROR_INVALID_PARAMETER)) return 0;
  if (codePage != CP_ACP && codePage != CP_THREAD_ACP) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != 0) return Fail(ERROR_INVALID_FLAGS);
  if (wide == nullptr || wideUnits == 0 || wideUnits < -1 || outputBytes < 0 ||
      (outputBytes > 0 && output == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::size_t units = 0;
  if (wideUnits == -1) {
    while (wide[units] != u'\0') ++units;
    ++units;  // the zero is converted with the text
  } else {
    units = static_cast<std::size_t>(wideUnits);
  }
  if (units > 0x7FFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);
  const int needed = static_cast<int>(units);  // one byte a unit
  bool usedDefault = false;
  for (std::size_t i = 0; i < units; ++i) usedDefault = usedDefault || wide[i] >= 0x80;
  if (outputBytes > 0) {
    if (static_cast<std::size_t>(outputBytes) < units) return Fail(ERROR_INSUFFICIENT_BUFFER);
    const char fallback = defaultChar != nullptr ? *defaultChar : '?';
    for (std::size_t i = 0; i < units; ++i) {
      output[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : fallback;
    }
  }
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  return needed;
}

}  // extern "C"
