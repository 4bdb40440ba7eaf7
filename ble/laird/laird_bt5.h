// The hub of a Laird BT5 Bluetooth LE module behind an FTDI chip, driven with
// CR-ended lines of its AT dialect at 115200 baud. The constructor drops the
// links the module may still hold, configures it and stops its scan (about
// 5.2 s of paced lines); Start, called once the device is listed, asks the
// module for its version, address, capacity and bonds, one step per answer,
// and ends with DeviceReady. From then on every received line goes to the
// reply dispatcher: scan outcomes and advertisements (found instruments),
// connection replies, values and lost links.
//
// Threads: the manager's (construction, Start), the receive thread of the
// chip's link (both parsers and everything they send), the scan queue's
// worker (scan starts and stops), the host's (commands, bonds, disconnects)
// and the connection watchdog.
//
// Locks: rxMutex (one received block being dispatched), then
// connectingMutex or scanResponseMutex, then the hub's list locks;
// sendMutex innermost, held only around one write. No event is sent while
// sendMutex is held: a host callback may write again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ble/dongle_generic.h"
#include "ble/gatt.h"
#include "link/ftdi_link.h"
#include "platform/ftd2xx.h"
#include "platform/wintypes.h"

namespace qx {

// The kind of a reply line: the first of LAIRD_REPLY_KEYWORDS it begins with.
enum class LairdReplyKind : std::uint32_t {
  ReplyStopScan = 0,
  ReplyStartScan,
  ReplyEnableCharSuccess,
  ReplyReceiveData,
  ReplyDeleteKey,
  ReplyPersistant,
  ReplyDeleteAllKey,
  ReplyConnect,
  ReplyDiscon,
  ReplyEncrypt,
  ReplyAdv,
  ReplyTm,
  ReplyEndDiscoverServices,
  ReplyConnParams,
  ReplyNone,
};

inline constexpr std::string_view LAIRD_REPLY_KEYWORDS[14] = {
    "STOP_SCAN", "START_SCAN", "ENABLE_CHAR_SUCCESS", "RECEIVE_DATA", "DELETE_KEY",
    "PERSISTANT", "DELETE_ALL_KEY", "CONNECT", "DISCON", "ENCRYPT",
    "ADV", "TM", "END_DISCOVER_SERVICES", "CONN_PARAMS"};

LairdReplyKind KindOfReply(std::string_view line);

class LairdBT5 : public DongleGeneric, private FtdiSink {
 public:
  // Pauses of the start-up.
  static constexpr DWORD kGhostPauseMs = 200;
  static constexpr std::uint32_t kGhostHandles = 16;
  // The longest wait for the answer to the start-up's scan stop before the
  // information query begins.
  static constexpr DWORD kStopAnswerWaitMs = 2000;
  // A query step without an answer is asked again after this long, and
  // given up (its default kept) after kQueryAsks asks.
  static constexpr DWORD kQueryStepMs = 2000;
  static constexpr std::uint32_t kQueryAsks = 3;
  // The most text kept waiting for its CR.
  static constexpr std::size_t kRemainderCap = 64 * 1024;
  static constexpr std::uint32_t kQueryDone = 6;

  // handle: the module's FTDI chip, opened and set up by the manager
  // (115200 8N1, RTS/CTS). Starts the chip's receive thread, then runs the
  // start-up lines; returns about 5.2 s later. Raises std::system_error
  // when the receive thread cannot start, leaving the chip to the caller.
  LairdBT5(std::uint32_t deviceNumber, std::uint64_t handle, std::string portName,
           std::string serialNumber, std::string description);
  ~LairdBT5() override;

  // Begins the information query; the manager calls it once the device is
  // listed, so DeviceReady never names a device the host cannot look up.
  void Start();

  // One line, CR appended, in one write. False, after an Error event, when
  // the chip did not take the whole line; false without a word once the
  // chip is closed.
  bool SendAtCmd(std::string command);

  std::string ToString() override;
  std::string GetDeviceInfo() override;
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  // The module's address (adapterId), not the chip's serial number.
  std::string GetIdentifier() override;
  std::string GetChipSerial() const override { return chipSerial; }

  void DiscardText(std::string text) override;
  void WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) override;
  bool StartScan(std::uint32_t parameter) override;
  bool StopScan() override;
  bool DoConnect(InstrPtr instrument) override;
  std::uint32_t GetMaxInstr() override;
  // "AT+BNDD" for a MAC of 12 hex digits ("01" put in front) or an address
  // of 14; anything else is refused (false, nothing written, the pairing
  // list left alone).
  bool EraseBond(std::string mac) override;
  bool ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) override;

  void DeleteBond(std::uint8_t bondHandle) override;
  void RadioDisconnect(InstrPtr instrument, std::uint8_t resetFlag) override;
  bool UseBonding() override;
  void OnConnected() override;
  bool EraseAllBonds() override;
  bool DisconnectByHandle(std::uint8_t connectionHandle) override;
  void ClosePort() override;
  void DeletePairing(InstrPtr instrument) override;
  bool EndProcedure() override;
  void AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) override;
  void SetScanParameters() override;

  std::uint32_t GetInfoStep() const { return infoStep.load(); }

  // The connection procedure, on the receive thread (rxMutex held).
  // Binds the connecting instrument to the link a "CONNECT" value names;
  // false when the value is not one, or names another instrument.
  bool ParseConnectResponse(const std::string& value);
  // One step of the connecting instrument's set-up on the link.
  void ConnectionProcedure(std::uint16_t connectionHandle);
  // One line of the GATT table ("S>", "C>" or "D>"), added to the
  // connecting instrument's records.
  bool ParseServiceLine(const std::string& value);
  // The first configuration descriptor, in the instruments' service, of a
  // characteristic with the property.
  static bool FindCccdHandle(const BTInstr& instrument, std::uint32_t property,
                             std::uint16_t& handle);
  void ChangeConnectionInterval(std::uint16_t connectionHandle);
  // A "RECEIVE_DATA" value: one event with the instrument's value.
  void OnReceiveData(const std::string& value);
  // A "DISCON" value: the end of the link it names.
  void OnDisconnectAnswer(const std::string& value);
  // "AT+BNDD" with the address; a bare MAC is given the prefix "01".
  bool DeleteBondByAddress(std::string address);

 protected:
  // The receive thread belongs to the link; closing the link ends it.
  void JoinPortThread() override;

 private:
  // FtdiSink, on the receive thread.
  bool Receiving() override;
  bool OnBlock(const char* text) override;
  void OnReadFailed() override;

  void ConfigureDongle();
  void RequestDongleInfo(std::uint32_t step);
  void SaveTmpString(const char* bytes, std::uint32_t length);
  void ParseDongleAnswer(const char* bytes, std::uint32_t length);
  // Appends to rxRemainder, within its cap; the complete lines, the rest
  // kept.
  std::vector<std::string> TakeLines(const char* bytes, std::uint32_t length);
  // Ends a query step with what it learnt (or its default) and asks the next.
  void AdvanceQuery();
  // Asks the current step once more, or gives it up after kQueryAsks asks.
  void RetryQueryStep();
  void CheckQueryDeadline();
  void OnStartReply(const std::string& value);
  void OnStopReply(const std::string& value);
  void OnAdvertisement(const std::string& value);
  void OnConnectReply(const std::string& value);
  // The connection replies that drive the set-up, on the receive thread.
  void OnEnableCharReply(const std::string& value);
  void OnEncryptReply(const std::string& value);
  void OnEndOfTable();
  // The record of the attempt under way; empty when no attempt is pending,
  // so that a reply that comes after its attempt ended drives nothing.
  BTInstrPtr AttemptRecord();
  // The step of the attempt's record, and the handle of its link; nullopt
  // when the record is not the attempt's (any more).
  std::optional<std::uint16_t> SetStep(const BTInstrPtr& instrument, std::uint32_t step);
  // A connect reply the attempt cannot take ends it: the link it names is
  // dropped, no other one.
  void RefuseConnectReply(const std::optional<std::uint16_t>& replyHandle);
  void ReportStopNotSent();

  std::mutex rxMutex;
  std::mutex sendMutex;
  std::atomic<std::uint32_t> infoStep{0};
  // The query's fields, on the receive thread once Start has asked step 1.
  std::string firmwareVersion;
  std::string rxRemainder;
  bool remainderCapped_ = false;
  // Guarded by connectingMutex.
  std::shared_ptr<BtService> currentService;
  std::shared_ptr<Characteristic> currentChar;
  // The last configuration write of the set-up, kept until it succeeds: one
  // that needed an encrypted link is written again once the link is, so
  // that no subscription is lost. Guarded by connectingMutex.
  std::string cccdWrite_;
  bool cccdRedo_ = false;
  bool cccdRetried_ = false;
  // Held by DoConnect from its connect line to its two events, and by the
  // dispatcher over a connect reply: the host sees an attempt start before
  // anything the module answers to it. Nothing the host can reach from its
  // callback takes it.
  std::mutex attemptMutex_;
  std::string macAddress;
  std::atomic<std::uint32_t> maxConnections{0};
  std::atomic<std::uint8_t> answerMode{1};
  const std::string chipSerial;

  // The query's asks of the current step and when the last one went out;
  // guarded by queryMutex_ (Start on the manager's thread, the rest on the
  // receive thread).
  std::mutex queryMutex_;
  std::uint32_t stepAsks_ = 0;
  DWORD stepAskedAt_ = 0;

  // Set once the dispatcher has handled the start-up scan stop's answer.
  HANDLE stopAnswered_ = nullptr;
  std::atomic<bool> startupStopPending_{false};

  // Last: its receive thread calls into everything above, so it ends first.
  FtdiLink link_;
};

using LairdBT5Ptr = std::shared_ptr<LairdBT5>;

}  // namespace qx
