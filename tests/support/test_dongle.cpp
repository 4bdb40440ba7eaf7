/*
 * Stands in for a radio so that the common dongle logic can be driven and observed. The radio
 * operations write an entry to a shared log and then change only the flags, maps and events their
 * caller relies on, with settable members choosing the outcome. A reader thread, started by the
 * constructor, runs queued work one piece at a time until it is told to stop. Tests can feed
 * advertisements and links straight into the base's tables, and the adv functions build the bytes
 * for them.
 */
#include "support/test_dongle.h"

#include <algorithm>

#include "core/manager.h"
#include "platform/kernel.h"
#include "support/fixtures.h"

namespace qxtest {

using qx::EventCode;
using qx::InstrMap;
using qx::InstrPtr;
using qx::InstrState;

// ---------------------------------------------------------------------------
// Log

void DongleLog::Record(DongleCall call) {
  // Waiters may be looking for different ops, so all of them are woken to count again.
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

// Hands out a copy, so a test can walk it while other threads go on recording.
std::vector<DongleCall> DongleLog::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<DongleCall> DongleLog::Calls(const std::string& op) const {
  std::vector<DongleCall> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Takes no lock of its own: Calls locks the mutex, which is not recursive.
std::size_t DongleLog::CountOf(const std::string& op) const { return Calls(op).size(); }

// The order comes from the log, not from `among`, and repeats are kept: StartScan, DoConnect,
// StopScan filtered by {StopScan, StartScan} gives StartScan, StopScan.
std::vector<std::string> DongleLog::Ops(const std::vector<std::string>& among) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& c : calls_) {
    if (std::find(among.begin(), among.end(), c.op) != among.end()) out.push_back(c.op);
  }
  return out;
}

// Counts the whole log since the last Clear, so calls made before the wait count too and `count`
// is a total, not a number of new calls. Returns false when the timeout passes first.
bool DongleLog::WaitFor(const std::string& op, std::size_t count,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               calls_.begin(), calls_.end(), [&](const DongleCall& c) { return c.op == op; })) >=
           count;
  });
}

void DongleLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// ---------------------------------------------------------------------------
// Dongle

TestDongle::TestDongle(std::uint32_t number, std::string adapterId)
    : DongleGeneric(number, 0, qx::DeviceType::DongleDevice, "COM5",
                    "USB\\VID_2458&PID_0001\\" + adapterId) {
  // The base was built from adapterId in the initialiser list, so the string may be moved away
  // only from here on.
  SetAdapterId(std::move(adapterId));
  SetState(qx::DeviceState::Ready);
  // Started last: the reader uses this class's mutex, queue and flags, which are initialised
  // before the body runs, and it leaves as soon as it sees the state Closed.
  portThread = qx::LibraryThread::Start("test dongle reader",
                                        [this](qx::ThreadControl& control) { RunReader(control); });
}

// Both branches end the reader before the members it uses are destroyed. Close has to be called
// here because virtual calls still reach this class's overrides; from a base destructor they no
// longer would.
TestDongle::~TestDongle() {
  if (closeOnDestroy) {
    Close();
  } else {
    StopReader();
    portThread.Join();
  }
}

// Reads connectionPending at the moment of the call, so operations that clear the flag must record
// first. A MAC passed explicitly wins over the instrument's; EraseBond, for one, has a MAC but no
// instrument.
void TestDongle::Record(std::string op, const InstrPtr& instrument, std::uint32_t value,
                        std::string text, std::string mac) {
  DongleCall call;
  call.op = std::move(op);
  call.mac = instrument && mac.empty() ? instrument->GetMac() : std::move(mac);
  call.text = std::move(text);
  call.value = value;
  call.pending = connectionPending.load();
  call.tick = timeGetTime();
  call.thread = std::this_thread::get_id();
  call.instrument = instrument;
  log_->Record(std::move(call));
}

std::string TestDongle::ToString() { return "Test dongle " + GetAdapterId(); }
std::string TestDongle::GetDeviceInfo() { return "Test dongle with " + GetAdapterId(); }
bool TestDongle::ChangeParamCommunication(std::uint32_t, std::uint32_t, std::uint32_t,
                                          std::uint32_t) {
  return true;
}
std::string TestDongle::GetIdentifier() { return GetAdapterId(); }

// Writes nothing and restores no state; the requested state is only kept as a number in the
// entry's value.
void TestDongle::WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) {
  Record("WriteToInstr", instrument, static_cast<std::uint32_t>(stateToRestore), std::move(data));
}

// The waiting flag is cleared last, when the event has been sent, the scan marked as running and
// its timer started.
bool TestDongle::StartScan(std::uint32_t parameter) {
  Record("StartScan", nullptr, parameter);
  SendHubEvent("Scan started", GetAdapterId(), EventCode::ScanStarted);
  GetScanner()->SetScanRunning(true);
  GetScanner()->StartScanTimer();
  GetScanner()->SetIsWaitingAnswerFromDongle(false);
  return true;
}

bool TestDongle::StopScan() {
  Record("StopScan");
  SendHubEvent("Scan stopped", GetAdapterId(), EventCode::ScanStopped);
  GetScanner()->SetScanRunning(false);
  GetScanner()->SetIsWaitingAnswerFromDongle(false);
  return true;
}

// The scripted refusal clears both attempt flags itself and returns before any watchdog is started
// or the instrument's state is changed. The wait for old watchdogs ignores its result, so the
// connect goes on even if they never end.
bool TestDongle::DoConnect(InstrPtr instrument) {
  if (waitForOldWatchdogs) Eventually([&] { return RunningWatchdogs() == 0; });
  Record("DoConnect", instrument, instrument->number.load());
  if (!connectSent) {
    connectionPending = false;
    radioConnecting = false;
    return false;
  }
  {
    // The instrument and its Connecting state change under one lock, so a thread holding
    // connectingMutex sees both or neither. This must be done before the watchdog starts, and the
    // lock is released by then.
    std::lock_guard<std::mutex> lock(connectingMutex);
    connectingInstr = instrument;
    instrument->state = InstrState::Connecting;
  }
  StartWatchConnection();
  return true;
}

std::uint32_t TestDongle::GetMaxInstr() { return maxInstr; }

bool TestDongle::EraseBond(std::string mac) {
  Record("EraseBond", nullptr, 0, {}, mac);
  // As the dongles do: the bond goes from the pairing list too.
  if (IsInListPair(mac)) DeleteFromListPair(mac);
  // The script decides only what the caller is told; the list entry is gone either way.
  return eraseBondResult;
}

// The write handle is only logged; the connection itself takes the base's normal path through
// ConnectInstr.
bool TestDongle::ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) {
  Record("ConnectWithHandle", instrument, writeHandle);
  return ConnectInstr(instrument);
}

void TestDongle::DeleteBond(std::uint8_t bondHandle) { Record("DeleteBond", nullptr, bondHandle); }

// Logs the link's handle as the value, or 0 when the record is not a BTInstr. The instrument's
// state is left to the caller.
void TestDongle::RadioDisconnect(InstrPtr instrument, std::uint8_t) {
  const auto bt = std::dynamic_pointer_cast<qx::BTInstr>(instrument);
  Record("RadioDisconnect", instrument, bt ? bt->connectionHandle.load() : 0);
}

bool TestDongle::UseBonding() { return useBonding; }

void TestDongle::OnConnected() {
  // Recorded before the reset, so that the entry still carries the instrument and the pending flag
  // of the attempt that ends here.
  Record("OnConnected", connectingInstr);
  connectionPending = false;
  radioConnecting = false;
  connectingInstr.reset();
}

bool TestDongle::EraseAllBonds() {
  Record("EraseAllBonds");
  return true;
}

bool TestDongle::DisconnectByHandle(std::uint8_t connectionHandle) {
  Record("DisconnectByHandle", nullptr, connectionHandle);
  return true;
}

void TestDongle::ClosePort() { Record("ClosePort"); }

void TestDongle::DeletePairing(InstrPtr instrument) { Record("DeletePairing", instrument); }

bool TestDongle::EndProcedure() {
  Record("EndProcedure");
  return true;
}

// Ends the attempt first, then cleans up by what is known: only a handle, or a record with its
// MAC.
void TestDongle::AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) {
  Record("AbortConnection", instrument, connectionHandle);
  connectionPending = false;
  radioConnecting = false;
  // Without an instrument there is no state or map entry to update, so only the link and its table
  // entry go.
  if (!instrument) {
    DisconnectByHandle(static_cast<std::uint8_t>(connectionHandle));
    EraseConnHandle(connectionHandle);
    return;
  }
  const std::string mac = instrument->GetMac();
  const auto bt = std::dynamic_pointer_cast<qx::BTInstr>(instrument);
  // A handle may by now belong to another record; dropping the link without this check would cut
  // off that one.
  if (bt && OwnsConnectionHandle(*bt)) RadioDisconnect(instrument, 0);
  instrument->state = InstrState::Aborted;
  EraseInstrFromMap(InstrMap::Connected, mac);
  EraseInstrFromMap(InstrMap::Found, mac);
  ReleaseConnHandle(connectionHandle, mac);
}

void TestDongle::SetScanParameters() { Record("SetScanParameters"); }

// ---------------------------------------------------------------------------
// Reader

void TestDongle::RunReader(qx::ThreadControl& control) {
  {
    // Published before any work runs. Until then ReaderThread returns the default id, which
    // matches no thread.
    std::lock_guard<std::mutex> lock(readerMutex_);
    readerId_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> lock(readerMutex_);
      // The stop flag of the thread is asked for by Close, after this cv's;
      // the short wait sees it too.
      readerCv_.wait_for(lock, std::chrono::milliseconds(5), [&] {
        return readerStop_ || !readerWork_.empty() || control.StopRequested();
      });
      // Stopping wins over queued work, which is dropped unrun. The queue is then empty, so a
      // WaitReader woken here returns true although that work never ran.
      if (readerStop_ || control.StopRequested() || GetState() == qx::DeviceState::Closed) {
        readerWork_.clear();
        readerCv_.notify_all();
        return;
      }
      if (readerWork_.empty()) continue;
      work = std::move(readerWork_.front());
      readerWork_.pop_front();
      // Set under the same lock as the pop; otherwise WaitReader could find the queue empty and
      // report idle before the work had begun.
      readerBusy_ = true;
    }
    // Runs unlocked, so the work may itself call OnReader. It must not call WaitReader, which
    // would wait for the very work that is calling it until the timeout.
    work();
    std::lock_guard<std::mutex> lock(readerMutex_);
    readerBusy_ = false;
    readerCv_.notify_all();
  }
}

// Work queued after the reader has ended stays in the queue, and WaitReader then times out. The
// condition variable is shared with WaitReader's callers, so waking just one thread could miss the
// reader.
void TestDongle::OnReader(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(readerMutex_);
  readerWork_.push_back(std::move(work));
  readerCv_.notify_all();
}

bool TestDongle::WaitReader(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(readerMutex_);
  return readerCv_.wait_for(lock, timeout, [&] { return readerWork_.empty() && !readerBusy_; });
}

std::thread::id TestDongle::ReaderThread() const {
  std::lock_guard<std::mutex> lock(readerMutex_);
  return readerId_;
}

// Only asks: work already running is finished, and the join is a separate step.
void TestDongle::StopReader() {
  std::lock_guard<std::mutex> lock(readerMutex_);
  readerStop_ = true;
  readerCv_.notify_all();
}

// The flag goes up before the join, as the reader could otherwise be waited for while it still
// takes work from the queue.
void TestDongle::JoinPortThread() {
  StopReader();
  DongleGeneric::JoinPortThread();
}

qx::BTInstrPtr TestDongle::Advertise(const std::string& mac, const std::string& data) {
  const qx::BTInstrPtr record =
      HandleAdvertisement(mac, reinterpret_cast<const std::uint8_t*>(data.data()),
                          static_cast<std::uint32_t>(data.size()), [](qx::BTInstr& r) {
                            r.bondHandle = 0xFF;
                            r.Step = 0;
                          });
  // No record means nothing to report, and the test gets null.
  if (!record) return nullptr;
  ReportFoundInstr(record);
  return record;
}

// Skips the connection sequence. The record is filled in before it is listed, so a thread that
// finds it in the list sees it complete.
qx::BTInstrPtr TestDongle::PlaceLinked(const std::string& mac, std::uint16_t connectionHandle,
                                       std::uint32_t number, InstrState state) {
  auto record = std::make_shared<qx::BTInstr>();
  record->SetMac(mac);
  record->SetAdapterId(GetAdapterId());
  // The last four characters name it: AABBCCDDEEFF becomes QXEEFF. A shorter MAC is used whole.
  record->SetName("QX" + mac.substr(mac.size() > 4 ? mac.size() - 4 : 0));
  record->variant = qx::InstrVariant::Standard;
  record->number = number;
  record->state = state;
  record->connectionHandle = connectionHandle;
  AddConnectedInstr(record);
  SetConnHandle(connectionHandle, mac);
  return record;
}

// Handle and link table are set before the record is listed as connected. Ending the attempt is
// not done here; OnConnected does that.
void TestDongle::ReportLink(const qx::BTInstrPtr& instrument, std::uint16_t connectionHandle) {
  instrument->connectionHandle = connectionHandle;
  SetConnHandle(connectionHandle, instrument->GetMac());
  AddConnectedInstr(instrument);
}

// The returned pointer keeps the instrument alive even if the attempt ends right after.
InstrPtr TestDongle::ConnectingInstr() {
  std::lock_guard<std::mutex> lock(connectingMutex);
  return connectingInstr;
}

void TestDongle::SetConnectingInstr(const InstrPtr& instrument) {
  std::lock_guard<std::mutex> lock(connectingMutex);
  connectingInstr = instrument;
}

std::shared_ptr<TestDongle> AddTestDongle(std::string adapterId) {
  // Held from choosing the number to listing the dongle, so that two callers cannot get the same
  // number.
  std::lock_guard<std::mutex> lock(qx::listMutex());
  auto dongle = std::make_shared<TestDongle>(qx::GetNextFreeDeviceNumber(), std::move(adapterId));
  qx::AppendDevice(dongle);
  return dongle;
}

// ---------------------------------------------------------------------------
// Advertisements

namespace adv {

// The length counts the type byte but not itself: type 0x09 with "QX1" gives 04 09 51 58 31. It is
// a single byte, so data may be at most 254 bytes long; 255 would wrap it to 0.
std::string Structure(std::uint8_t type, const std::string& data) {
  std::string out;
  out.push_back(static_cast<char>(data.size() + 1));
  out.push_back(static_cast<char>(type));
  return out + data;
}

std::string Flags(std::uint8_t flags) {
  return Structure(0x01, std::string(1, static_cast<char>(flags)));
}

std::string Name(const std::string& name, std::uint8_t type) { return Structure(type, name); }

std::string ServiceData(std::uint16_t uuid, const std::string& bytes) {
  std::string data;
  data.push_back(static_cast<char>(uuid & 0xFF));
  data.push_back(static_cast<char>(uuid >> 8));
  return Structure(0x16, data + bytes);
}

// Made unsigned first so that the shifts are plain for negative values: -2 is FFFFFFFE and goes
// out as FE FF FF FF. The whole structure is then 07 16 00 50 FE FF FF FF.
std::string Value(std::int32_t raw) {
  const auto bits = static_cast<std::uint32_t>(raw);
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  return ServiceData(0x5000, bytes);
}

// Adds no length or type, so the two can disagree: {0x05, 0x09, 0x51} announces five bytes and
// carries two.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

}  // namespace adv

}  // namespace qxtest
