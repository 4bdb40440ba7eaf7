// A dongle for the tests of the dongles' common logic. It records every
// primitive and every operation a dongle implements, with its arguments,
// thread and bench tick, in a log that outlives it; answers as the test
// tells it (bonding, connect commands sent or not, bond erasing); does what
// the two dongles' connection operations do (DoConnect takes connectingMutex
// as the AT module does and starts the watchdog, OnConnected and
// AbortConnection end the attempt, an abort drops only a link the record
// owns); and runs what a dongle's reader thread runs on a reader of its own,
// which Close joins.
//
// Also a builder for advertisement data: AD structures as the dongles report
// them, and malformed ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ble/dongle_generic.h"

namespace qxtest {

struct DongleCall {
  std::string op;
  std::string mac;          // the instrument's MAC, or the MAC argument
  std::string text;         // the chunk written
  std::uint32_t value = 0;  // handle, bond handle, scan parameter, state to restore
  bool pending = false;     // connectionPending when the call began
  std::uint32_t tick = 0;   // bench tick at the call
  std::thread::id thread;
  qx::InstrPtr instrument;
};

class DongleLog {
 public:
  void Record(DongleCall call);
  std::vector<DongleCall> Calls() const;
  std::vector<DongleCall> Calls(const std::string& op) const;
  std::size_t CountOf(const std::string& op) const;
  // The ops in the order they were called, those named only.
  std::vector<std::string> Ops(const std::vector<std::string>& among) const;
  bool WaitFor(const std::string& op, std::size_t count,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<DongleCall> calls_;
};

class TestDongle : public qx::DongleGeneric {
 public:
  TestDongle(std::uint32_t number, std::string adapterId);
  // Close first, as every dongle's destructor must; with closeOnDestroy
  // false it only ends its reader, which runs code of this class.
  ~TestDongle() override;

  std::string ToString() override;
  std::string GetDeviceInfo() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  std::string GetIdentifier() override;
  void WriteToInstr(std::string data, qx::InstrPtr instrument,
                    qx::InstrState stateToRestore) override;
  // Both answer at once, as a radio that accepted.
  bool StartScan(std::uint32_t parameter) override;
  bool StopScan() override;
  bool DoConnect(qx::InstrPtr instrument) override;
  std::uint32_t GetMaxInstr() override;
  bool EraseBond(std::string mac) override;
  bool ConnectWithHandle(qx::InstrPtr instrument, std::uint32_t writeHandle) override;

  void DeleteBond(std::uint8_t bondHandle) override;
  void RadioDisconnect(qx::InstrPtr instrument, std::uint8_t resetFlag) override;
  bool UseBonding() override;
  void OnConnected() override;
  bool EraseAllBonds() override;
  bool DisconnectByHandle(std::uint8_t connectionHandle) override;
  void ClosePort() override;
  void DeletePairing(qx::InstrPtr instrument) override;
  bool EndProcedure() override;
  void AbortConnection(std::uint16_t connectionHandle, qx::InstrPtr instrument) override;
  void SetScanParameters() override;

  // The reader thread: work queued here runs on it, one piece at a time.
  void OnReader(std::function<void()> work);
  // Until everything queued has run.
  bool WaitReader(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::thread::id ReaderThread() const;
  // What the dongles' scan handler does with an advertisement, on the test's
  // thread: the record taken, filled in and reported.
  qx::BTInstrPtr Advertise(const std::string& mac, const std::string& data);

  // A record on an established link: in the connected list and the link table.
  qx::BTInstrPtr PlaceLinked(const std::string& mac, std::uint16_t connectionHandle,
                             std::uint32_t number,
                             qx::InstrState state = qx::InstrState::Connected);
  // What a dongle does once its radio reports the link of a connecting record.
  void ReportLink(const qx::BTInstrPtr& instrument, std::uint16_t connectionHandle);
  // The handle leaves the link table, as if the link had never been reported.
  void Unlink(std::uint16_t connectionHandle) { EraseConnHandle(connectionHandle); }

  // The base's state, for the tests.
  qx::InstrPtr ConnectingInstr();
  void SetConnectingInstr(const qx::InstrPtr& instrument);
  // Holds connectingMutex, so a watchdog cannot look at its attempt meanwhile.
  std::unique_lock<std::mutex> HoldConnecting() {
    return std::unique_lock<std::mutex>(connectingMutex);
  }
  std::string HandleOwner(std::uint16_t connectionHandle) const {
    return GetConnHandleMac(connectionHandle);
  }
  bool IsClosed() const { return closed.load(); }
  void SetMaxBonds(std::uint32_t value) { maxBonds = value; }
  void SetConnectionPending(bool value) { connectionPending = value; }
  void SetRadioConnecting(bool value) { radioConnecting = value; }

  const std::shared_ptr<DongleLog>& Log() const { return log_; }

  // The script.
  std::atomic<bool> useBonding{true};
  std::atomic<bool> connectSent{true};
  // DoConnect first waits until no watchdog of an earlier attempt runs.
  std::atomic<bool> waitForOldWatchdogs{false};
  std::atomic<bool> eraseBondResult{true};
  std::atomic<std::uint32_t> maxInstr{8};
  std::atomic<bool> closeOnDestroy{true};

 protected:
  void JoinPortThread() override;

 private:
  void Record(std::string op, const qx::InstrPtr& instrument = nullptr, std::uint32_t value = 0,
              std::string text = {}, std::string mac = {});
  void RunReader(qx::ThreadControl& control);
  void StopReader();

  std::shared_ptr<DongleLog> log_ = std::make_shared<DongleLog>();
  mutable std::mutex readerMutex_;
  mutable std::condition_variable readerCv_;
  std::deque<std::function<void()>> readerWork_;
  bool readerBusy_ = false;
  bool readerStop_ = false;
  std::thread::id readerId_;
};

// Makes a dongle with the next free device number and lists it, as a
// discovery would.
std::shared_ptr<TestDongle> AddTestDongle(std::string adapterId);

// Advertisement data, as the bytes of a std::string.
namespace adv {
// One AD structure: its length byte, the type and the data.
std::string Structure(std::uint8_t type, const std::string& data);
std::string Flags(std::uint8_t flags);
std::string Name(const std::string& name, std::uint8_t type = 0x09);
// Service data: the 16-bit UUID least significant byte first, then the bytes.
std::string ServiceData(std::uint16_t uuid, const std::string& bytes);
// The instrument's value service data (0x5000): the raw value, little endian.
std::string Value(std::int32_t raw);
// Bytes as written, for the malformed forms.
std::string Bytes(std::initializer_list<int> bytes);
}  // namespace adv

}  // namespace qxtest
