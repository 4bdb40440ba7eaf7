/*
 * Plays a hub whose answers a test scripts, to exercise the scanning and connecting logic above
 * it. Each radio request is recorded with its tick and thread, then answered at once, after a
 * delay, not at all or with an exception. Delayed answers run on helper threads that use the hub,
 * so closing or destroying it joins them first. Other functions place ready-made records in the
 * found and connected lists, build advertisement parts and services, and catch a scan timer in its
 * pause.
 */
#include "support/test_hub.h"

#include <stdexcept>

#include "core/manager.h"
#include "platform/kernel.h"
#include "sim/bench.h"
#include "support/fixtures.h"

namespace qxtest {

using qx::AdvMode;
using qx::DeviceType;
using qx::EventCode;
using qx::InstrPtr;
using qx::InstrState;

TestHub::TestHub(std::uint32_t number, DeviceType type, std::string adapterId)
    : GenericBLE(number, 0, type, "COM7", 0, "USB\\TESTHUB\\" + adapterId) {
  // The base took its copy of the id in the initialiser list, so the move has to wait until here.
  SetAdapterId(std::move(adapterId));
  SetState(qx::DeviceState::Ready);
}

TestHub::~TestHub() {
  if (closeOnDestroy) {
    Close();
  } else {
    // Needed even without Close: helpers use this object, and destroying a std::thread that is
    // still joinable ends the process.
    JoinHelpers();
  }
}

// The entry is completed before the lock is taken, so the mutex guards just the append. Entries
// stand in the order they got the lock, which for simultaneous calls may differ from the order of
// their ticks.
void TestHub::Record(std::string op, std::string mac, std::string text, std::uint32_t value,
                     qx::InstrPtr instrument) {
  HubCall call;
  call.op = std::move(op);
  call.mac = std::move(mac);
  call.text = std::move(text);
  call.value = value;
  call.instrument = std::move(instrument);
  call.tick = timeGetTime();
  call.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<HubCall> TestHub::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// Returns copies, so the result stays valid while other threads add calls.
std::vector<HubCall> TestHub::Calls(const std::string& op) const {
  std::vector<HubCall> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

std::size_t TestHub::CountOf(const std::string& op) const { return Calls(op).size(); }

// Calls made before the wait count as well, back to the last ClearCalls. To wait for one more
// call, pass the current count plus one.
bool TestHub::WaitForCalls(const std::string& op, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n >= count;
  });
}

void TestHub::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// The threads are moved out under the lock and joined without it. A helper's answer may lead to
// another delayed scan request, which needs helpersMutex_ and would deadlock if it were held here.
// A later call finds the list empty and returns.
void TestHub::JoinHelpers() {
  std::vector<std::thread> helpers;
  {
    std::lock_guard<std::mutex> lock(helpersMutex_);
    helpers.swap(helpers_);
  }
  for (auto& t : helpers) t.join();
}

// The order matters: closed_ makes helpers that are still sleeping skip their answer, the join
// waits for those sleeps to end, and only then does the base close, with no helper left to use the
// scanner.
void TestHub::Close() {
  Record("Close");
  closed_ = true;
  JoinHelpers();
  GenericBLE::Close();
}

std::string TestHub::ToString() { return "Test hub " + GetAdapterId(); }
std::string TestHub::GetDeviceInfo() { return "Test hub with " + GetAdapterId(); }
bool TestHub::ChangeParamCommunication(std::uint32_t, std::uint32_t, std::uint32_t,
                                       std::uint32_t) {
  return true;
}
std::string TestHub::GetIdentifier() { return GetAdapterId(); }

// Accepts null for the log, with an empty MAC, and still passes the call on to the base.
void TestHub::OnInstrRemoved(InstrPtr instrument) {
  Record("OnInstrRemoved", instrument ? instrument->GetMac() : "", "", 0, instrument);
  GenericBLE::OnInstrRemoved(instrument);
}

void TestHub::DiscardText(std::string text) { Record("DiscardText", "", std::move(text)); }

// Only records: the text is not sent and the state to restore is kept as a number. The instrument
// must not be null, as its MAC is read.
void TestHub::WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) {
  Record("WriteToInstr", instrument->GetMac(), std::move(data), static_cast<std::uint32_t>(stateToRestore), instrument);
}

// A failure sends its event and leaves the running flag and timer alone. Either way the waiting
// flag is cleared last, after the outcome has been reported.
void TestHub::AnswerStartScan(bool ok) {
  auto scanner = GetScanner();
  if (ok) {
    SendHubEvent("Scan started", GetAdapterId(), EventCode::ScanStarted);
    scanner->SetScanRunning(true);
    scanner->StartScanTimer();
  } else {
    SendHubEvent("Can't start scan!", GetAdapterId(), EventCode::StartScanFailed);
  }
  scanner->SetIsWaitingAnswerFromDongle(false);
}

// After a failed stop the scan still counts as running, since only success clears that flag.
void TestHub::AnswerStopScan(bool ok) {
  auto scanner = GetScanner();
  if (ok) {
    SendHubEvent("Scan stopped", GetAdapterId(), EventCode::ScanStopped);
    scanner->SetScanRunning(false);
  } else {
    SendHubEvent("Can't stop scan!", GetAdapterId(), EventCode::StopScanFailed);
  }
  scanner->SetIsWaitingAnswerFromDongle(false);
}

// Carries out one scripted answer for a start or a stop request. It runs on the caller's thread
// except for Delayed, so an immediate answer is complete before StartScan or StopScan returns.
void TestHub::Respond(bool start, Answer how) {
  auto answer = [this, start](bool ok) {
    if (start) {
      AnswerStartScan(ok);
    } else {
      AnswerStopScan(ok);
    }
  };
  switch (how) {
    case Answer::Ok:
      answer(true);
      break;
    case Answer::Fail:
      answer(false);
      break;
    case Answer::Delayed: {
      std::lock_guard<std::mutex> lock(helpersMutex_);
      // The lambda is copied into the thread because the local one dies when Respond returns. The
      // hub itself is kept alive by the join in Close or the destructor.
      helpers_.emplace_back([this, answer] {
        Sleep(answerDelayMs);
        // The hub may have been closed during the sleep; an answer now would start a scan timer on
        // a closing hub.
        if (!closed_) answer(true);
      });
      break;
    }
    // Neither touches the waiting flag, so the request stays unanswered until AnswerStartScan or
    // AnswerStopScan is called.
    case Answer::Later:
    case Answer::Never:
      break;
    case Answer::Throw:
      throw std::runtime_error("radio gone");
  }
}

bool TestHub::StartScan(std::uint32_t parameter) {
  // Read before the call is recorded: a test that saw the call may change
  // the script for the next one.
  const Answer how = startAnswer;
  Record("StartScan", "", "", parameter);
  Respond(true, how);
  // True means only that the request was taken. With Fail the caller still gets true and learns of
  // the failure through the event.
  return true;
}

bool TestHub::StopScan() {
  const Answer how = stopAnswer;
  Record("StopScan");
  Respond(false, how);
  return true;
}

void TestHub::DisconnectInstr(InstrPtr instrument, bool withReset) {
  Record("DisconnectInstr", instrument->GetMac(), "", withReset ? 1u : 0u, instrument);
}

// The text notes whether an attempt was pending on entry, before the script can clear the flag. A
// scripted exception leaves both attempt flags as they were, while connectEndsAttempt clears them
// whatever result is returned.
bool TestHub::DoConnect(InstrPtr instrument) {
  Record("DoConnect", instrument->GetMac(), IsConnectionPending() ? "pending" : "", instrument->number.load(), instrument);
  if (connectThrows) throw std::runtime_error("x");
  if (connectEndsAttempt) {
    connectionPending = false;
    radioConnecting = false;
  }
  return connectResult;
}

std::uint32_t TestHub::GetMaxInstr() { return maxInstr; }

bool TestHub::CheckFreePlace(InstrPtr instrument) {
  Record("CheckFreePlace", instrument->GetMac(), "", 0, instrument);
  return freePlace;
}

void TestHub::OnInstrReset(InstrPtr instrument) {
  Record("OnInstrReset", instrument->GetMac(), "", 0, instrument);
}

// Recorded before the throw, so a failed reset shows in the log too.
void TestHub::ResetDongle() {
  Record("ResetDongle");
  if (resetThrows) throw std::runtime_error("reset failed");
}

bool TestHub::EraseBond(std::string mac) {
  Record("EraseBond", std::move(mac));
  return eraseBondResult;
}

bool TestHub::IsPairedToAnotherDongle(std::string mac, AdvMode mode) {
  Record("IsPairedToAnotherDongle", std::move(mac), "", static_cast<std::uint32_t>(mode));
  return pairedToAnother;
}

// Goes on into the base's ConnectInstr, so a DoConnect entry can follow this one.
bool TestHub::ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) {
  Record("ConnectWithHandle", instrument->GetMac(), "", writeHandle, instrument);
  return ConnectInstr(instrument);
}

bool TestHub::ChangeDeviceName(const qx::BTInstrPtr& instrument, const std::string& name) {
  Record("ChangeDeviceName", instrument ? instrument->GetMac() : "", name, 0, instrument);
  return renameResult;
}

// A Bluetooth card's records are of a different class from the dongles', so the device type given
// to the constructor decides which one is made.
InstrPtr TestHub::NewRecord() const {
  if (GetDeviceType() == DeviceType::BluetoothCard) return std::make_shared<TestDirectInstr>();
  return std::make_shared<qx::BTInstr>();
}

// The parts are attached before the record is listed, so whoever finds it there sees them. Returns
// null if the list does not take the record.
InstrPtr TestHub::PlaceFound(const std::string& mac, const std::string& advertisedName,
                             std::vector<qx::AdvPartPtr> parts) {
  InstrPtr record = NewRecord();
  for (auto& part : parts) record->AddAdvPart(std::move(part));
  if (!AddFoundInstr(record, mac, qx::MatchAdvName(advertisedName))) return nullptr;
  return record;
}

InstrPtr TestHub::PlaceConnected(const std::string& mac, std::uint32_t number, InstrState state,
                                 std::vector<qx::AdvPartPtr> parts) {
  InstrPtr record = NewRecord();
  for (auto& part : parts) record->AddAdvPart(std::move(part));
  // Takes the last four characters of the MAC: 112233445566 gives QX5566.
  record->SetName("QX" + mac.substr(mac.size() > 4 ? mac.size() - 4 : 0));
  record->variant = qx::InstrVariant::Standard;
  PlaceConnected(record, mac, number, state);
  return record;
}

// For a record the test made itself: name and variant are left as they are. Listing comes last,
// once MAC, adapter, number and state are set.
void TestHub::PlaceConnected(const InstrPtr& instrument, const std::string& mac,
                             std::uint32_t number, InstrState state) {
  instrument->SetMac(mac);
  instrument->SetAdapterId(GetAdapterId());
  instrument->number = number;
  instrument->state = state;
  AddConnectedInstr(instrument);
}

// The part holds the payload alone; type and length are not in the bytes, unlike the raw data the
// adv functions build.
qx::AdvPartPtr FlagsPart(std::uint8_t flags) {
  return std::make_shared<qx::AdvertismentPacketPart>(std::string(1, static_cast<char>(flags)),
                                                      qx::AD_TYPE_FLAGS);
}

qx::AdvPartPtr NamePart(const std::string& name, std::uint32_t adType) {
  return std::make_shared<qx::AdvertismentPacketPart>(name, adType);
}

// The UUID is passed beside the bytes and must not be repeated at their start.
qx::AdvPartPtr ServiceDataPart(std::uint16_t uuid16, const std::string& bytes) {
  return std::make_shared<qx::AdvertismentPacketPart>(bytes, qx::AD_TYPE_SERVICE_DATA16, uuid16);
}

qx::BtServicePtr ServiceWithCharacteristic(const std::string& serviceUuid,
                                           const std::string& charUuid,
                                           std::uint16_t propertyMask, std::uint16_t handle) {
  auto service = std::make_shared<qx::BtService>(1, 0x20, serviceUuid);
  service->AddCharacteristic(std::make_shared<qx::Characteristic>(charUuid, propertyMask, handle));
  return service;
}

std::shared_ptr<TestHub> AddTestHub(DeviceType type, std::string adapterId) {
  // Covers both picking the number and listing the hub, so no other caller holding this lock can
  // take the same number in between.
  std::lock_guard<std::mutex> lock(qx::listMutex());
  auto hub = std::make_shared<TestHub>(qx::GetNextFreeDeviceNumber(), type, std::move(adapterId));
  qx::AppendDevice(hub);
  return hub;
}

// Returns the tick at which a scan timer began a pause, or nothing if none was seen in time. The
// sleep log and the failing wait must both be in place before the scan starts, or the timer's
// first pause could be missed.
std::optional<std::uint32_t> StartTimerInAPause(const std::function<void()>& startTimedScan) {
  sim::Clock& clock = sim::bench().clock();
  clock.StartSleepLog();
  sim::bench().faults().Fail("WaitForSingleObject");
  startTimedScan();
  // Only a scan timer pauses for a whole round; the other threads that miss
  // a wait meanwhile pause briefly and go on.
  std::optional<std::uint32_t> began;
  Eventually([&] {
    for (const sim::SleepRecord& pause : clock.SleepLog()) {
      // The length of the pause is what identifies the timer; shorter pauses in the log belong to
      // other threads and are passed over.
      if (pause.ms == kScanTimerRoundMs) {
        began = pause.tick;
        return true;
      }
    }
    return false;
  });
  // Done whether or not a pause was found, so that the failing wait does not carry over into what
  // the test does next.
  sim::bench().faults().Clear("WaitForSingleObject");
  clock.StopSleepLog();
  return began;
}

}  // namespace qxtest
