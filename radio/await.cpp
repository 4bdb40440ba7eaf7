#include "radio/await.h"

namespace qx {

namespace {
constexpr DWORD kEventAccess = 0x1F0003;
}

std::shared_ptr<AwaitState> AwaitState::Make() {
  HANDLE event = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, kEventAccess);
  if (event == nullptr) return nullptr;
  return std::shared_ptr<AwaitState>(new AwaitState(event));
}

AwaitState::~AwaitState() { CloseHandle(event_); }

void AwaitState::Complete(HRESULT result) {
  if (completed_.exchange(true)) return;
  result_ = result;
  SetEvent(event_);
}

bool AwaitState::Wait(DWORD ms) {
  const bool came = WaitForSingleObject(event_, ms) == WAIT_OBJECT_0;
  if (!came) abandoned_ = true;
  return came && completed_.load();
}

}  // namespace qx
