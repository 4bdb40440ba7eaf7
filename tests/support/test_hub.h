// A hub for the tests of the hub base and the hub exports. It records every
// call of its virtual operations with its arguments, thread and bench tick,
// and answers as the test tells it: scan starts and stops at once, with a
// failure, after a delay, when the test says so, or never; connections that
// succeed, fail, throw or stay pending. Tests place found and connected
// records on it directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/generic_ble.h"

namespace qxtest {

struct HubCall {
  std::string op;
  std::string mac;     // the instrument's MAC, or the MAC argument
  std::string text;    // a text argument: the chunk written, the new name
  std::uint32_t value = 0;  // a number argument: scan parameter, write handle, state, reset flag
  std::uint32_t tick = 0;   // bench tick at the call
  std::thread::id thread;
  qx::InstrPtr instrument;
};

enum class Answer {
  Ok,       // reports success from inside the call
  Fail,     // reports failure from inside the call
  Delayed,  // reports success from a thread of its own after answerDelayMs
  Later,    // reports nothing until the test calls AnswerStartScan / AnswerStopScan
  Never,    // reports nothing, ever
  Throw,    // throws out of the call
};

// A record of the computer's radio kind: no GATT table of its own here.
class TestDirectInstr : public qx::GenericBTInstr {
 public:
  TestDirectInstr() : GenericBTInstr(0) {}
  std::string ToString() override { return "Direct instrument " + GetMac(); }
};

class TestHub : public qx::GenericBLE, public qx::DeviceNameChanger {
 public:
  TestHub(std::uint32_t number, qx::DeviceType type, std::string adapterId);
  ~TestHub() override;

  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  std::string GetIdentifier() override;

  void OnInstrRemoved(qx::InstrPtr instrument) override;
  void DiscardText(std::string text) override;
  void WriteToInstr(std::string data, qx::InstrPtr instrument,
                    qx::InstrState stateToRestore) override;
  bool StartScan(std::uint32_t parameter) override;
  bool StopScan() override;
  void DisconnectInstr(qx::InstrPtr instrument, bool withReset) override;
  bool DoConnect(qx::InstrPtr instrument) override;
  std::uint32_t GetMaxInstr() override;
  bool CheckFreePlace(qx::InstrPtr instrument) override;
  void OnInstrReset(qx::InstrPtr instrument) override;
  void ResetDongle() override;
  bool EraseBond(std::string mac) override;
  bool IsPairedToAnotherDongle(std::string mac, qx::AdvMode mode) override;
  bool ConnectWithHandle(qx::InstrPtr instrument, std::uint32_t writeHandle) override;
  bool ChangeDeviceName(const qx::BTInstrPtr& instrument, const std::string& name) override;

  // Reports the outcome of a start or stop the way a radio's answer does.
  void AnswerStartScan(bool ok);
  void AnswerStopScan(bool ok);

  // The script.
  std::atomic<Answer> startAnswer{Answer::Ok};
  std::atomic<Answer> stopAnswer{Answer::Ok};
  std::atomic<std::uint32_t> answerDelayMs{100};
  std::atomic<std::uint32_t> maxInstr{8};
  std::atomic<bool> freePlace{true};
  std::atomic<bool> connectResult{true};
  std::atomic<bool> connectThrows{false};
  // The attempt ends inside DoConnect (both pending flags cleared), as on a
  // radio that answered at once; false leaves the attempt pending.
  std::atomic<bool> connectEndsAttempt{true};
  std::atomic<bool> eraseBondResult{true};
  std::atomic<bool> pairedToAnother{false};
  std::atomic<bool> renameResult{true};
  std::atomic<bool> resetThrows{false};
  // false: the destructor leaves Close undone, as a hub deleted without it.
  std::atomic<bool> closeOnDestroy{true};

  // The record.
  std::vector<HubCall> Calls() const;
  std::vector<HubCall> Calls(const std::string& op) const;
  std::size_t CountOf(const std::string& op) const;
  bool WaitForCalls(const std::string& op, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearCalls();

  // A record of this hub's kind (BTInstr on the dongles, a direct record on
  // the radio) taken into the found list as an advertisement handler does;
  // null when the hub refused it.
  qx::InstrPtr PlaceFound(const std::string& mac, const std::string& advertisedName,
                          std::vector<qx::AdvPartPtr> parts = {});
  // A record listed as connected with the given number and state.
  qx::InstrPtr PlaceConnected(const std::string& mac, std::uint32_t number,
                              qx::InstrState state = qx::InstrState::Connected,
                              std::vector<qx::AdvPartPtr> parts = {});
  // Lists a record the test built itself.
  void PlaceConnected(const qx::InstrPtr& instrument, const std::string& mac,
                      std::uint32_t number, qx::InstrState state = qx::InstrState::Connected);
  qx::InstrPtr NewRecord() const;

  void SetConnectionPending(bool value) { connectionPending = value; }
  void SetRadioConnecting(bool value) { radioConnecting = value; }
  std::uint32_t NextFoundNumber() const { return nextFoundNumber.load(); }

 private:
  void Record(std::string op, std::string mac = {}, std::string text = {},
              std::uint32_t value = 0, qx::InstrPtr instrument = nullptr);
  void Respond(bool start, Answer how);
  void JoinHelpers();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HubCall> calls_;
  std::mutex helpersMutex_;
  std::vector<std::thread> helpers_;
  std::atomic<bool> closed_{false};
};

// Advertisement parts as a dongle makes them.
qx::AdvPartPtr FlagsPart(std::uint8_t flags);
qx::AdvPartPtr NamePart(const std::string& name, std::uint32_t adType = 0x09);
qx::AdvPartPtr ServiceDataPart(std::uint16_t uuid16, const std::string& bytes);

// A service with one characteristic of the given properties at handle.
qx::BtServicePtr ServiceWithCharacteristic(const std::string& serviceUuid,
                                           const std::string& charUuid,
                                           std::uint16_t propertyMask, std::uint16_t handle);

// Makes a hub with the next free device number and lists it, as a discovery would.
std::shared_ptr<TestHub> AddTestHub(qx::DeviceType type, std::string adapterId);

// How long a scan timer waits for the shutdown in each of its rounds.
inline constexpr std::uint32_t kScanTimerRoundMs = 300;

// Runs startTimedScan, which must lead to one scan timer being started, and
// puts that timer in a pause that nothing can end early: its wait for the
// shutdown fails on the bench, so it pauses for a whole round instead. Gives
// the tick at which the pause began (nullopt if no timer paused), so a test
// can tell whether something waited for the timer or only ran past it. The
// fault is cleared again once the timer is in its pause.
std::optional<std::uint32_t> StartTimerInAPause(const std::function<void()>& startTimedScan);

}  // namespace qxtest
