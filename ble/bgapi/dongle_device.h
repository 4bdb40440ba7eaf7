// The hub of a USB Bluetooth LE dongle that speaks BGAPI over its virtual COM
// port. The constructor drops the links the dongle kept, stops its scan,
// loads the scan settings and starts the configuration chain, which the
// responses carry on (address, firmware, bondable mode, connections, the
// dump of the stored bonds) until DeviceReady. Responses and events are
// handled on the link's reader thread, one packet at a time: scan outcomes,
// found instruments, the binding of a new link to the attempt under way, the
// GATT set-up that runs one step per completed procedure, the instruments'
// values assembled into lines.
//
// Threads: the host's (connections, commands, bonds, renames), the scan
// queue's worker (scan starts and stops), the reader (every handler, and the
// set-up's commands sent from them), the configuration thread (the dump and
// its wait) and the connection watchdogs.
//
// Locks, outermost first: connectionMutex (a link status or a lost link
// being handled), then disconnectMutex; attemptMutex_ (a connection attempt
// being started and announced, or bound by the reader), then connectingMutex
// (DongleGeneric's), then the small data locks of this class (macAndKeyMutex_,
// setupMutex_, pendingMutex_, addressMutex_, configMutex_ only around its own
// fields), and the link's write lock innermost. Events that a lock must keep
// in order with the reader's (the start of an attempt) are sent under
// attemptMutex_, which nothing the host can reach from its callback takes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ble/bgapi/bgapi_link.h"
#include "ble/bgapi/bgapi_packet.h"
#include "ble/bgapi/dongle_commands.h"
#include "ble/dongle_generic.h"
#include "ble/generic_ble.h"
#include "core/threads.h"
#include "link/received_text.h"
#include "platform/wintypes.h"

namespace qx {

class DongleDevice : public DongleGeneric, public DeviceNameChanger, private BgapiLinkOwner {
 public:
  // Links the dongle supports until system_get_connections tells.
  static constexpr std::uint32_t kDefaultMaxConnections = 8;
  // The constructor's pause after each of its disconnections.
  static constexpr DWORD kDisconnectPauseMs = 200;
  // The longest wait for the end of the stored-bond dump.
  static constexpr DWORD kPsDumpWaitMs = 20000;
  // EraseAllBonds' pauses around the bond deletion.
  static constexpr DWORD kBondPauseMs = 150;
  // The set-up's pause before each of its two CCCD writes.
  static constexpr DWORD kStepPauseMs = 100;
  // DoConnect waits at most this long for the scan stop its request queued.
  static constexpr DWORD kScanStopWaitMs = 1000;
  // The most bytes an attclient_write_command carries.
  static constexpr std::size_t kMaxWriteData = 32;
  // Firmware from this version on keeps bonds.
  static constexpr double kBondingVersion = 1.42;

  // handle: the dongle's COM port, opened by the manager for overlapped I/O
  // at 256000 8N1 with its time-outs and the mask EV_RXCHAR. The dongle owns
  // it from the first instruction on, and closes it when the constructor
  // throws. Runs the dongle's first commands (about 1.6 s with a dongle that
  // answers, up to 7 s with one that does not); the configuration goes on on
  // the reader after it returns. deviceType is DongleDevice.
  DongleDevice(std::uint32_t deviceNumber, HANDLE handle, DeviceType deviceType,
               std::string instanceId, std::string name);
  ~DongleDevice() override;

  // Dongles built and not yet closed, in the whole process: raised at the
  // end of the constructor, lowered once by Close.
  static int Count();

  // A scan that runs is stopped first, while the reader still sees the
  // answer. No DeviceReady once it has begun; the configuration thread is
  // released from its dump wait and joined; then DongleGeneric's close.
  void Close() override;
  std::string ToString() override;
  std::string GetDeviceInfo() override;
  // The four values go into the port's DCB as they are (Win32 codes).
  bool ChangeParamCommunication(std::uint32_t baudRate, std::uint32_t dataBits,
                                std::uint32_t parity, std::uint32_t stopBits) override;
  // The dongle's address text; empty until the dongle told it.
  std::string GetIdentifier() override;

  // One piece of a host command, written to the first writable
  // characteristic of the instrument's data service. Nothing for an
  // instrument without one; not sent (a reset under way, a link the record
  // no longer owns, a failed write): the state is put back and the reset
  // mark dropped.
  void WriteToInstr(std::string data, InstrPtr instrument, InstrState stateToRestore) override;
  // The outcome comes with the response; a command not sent is reported
  // here and frees the scan queue.
  bool StartScan(std::uint32_t parameter) override;
  bool StopScan() override;
  // Waits (at most kScanStopWaitMs) for the scan stop the request queued,
  // then marks the record Connecting, makes it the attempt under way and
  // sends gap_connect_direct, and announces the start (ConnectionStarted,
  // status "1") and starts the watchdog, all before the reader can bind the
  // attempt. Not sent: the record's state is put back, the flags cleared,
  // nothing announced.
  bool DoConnect(InstrPtr instrument) override;
  std::uint32_t GetMaxInstr() override;
  // Removes the instrument's key from the dongle's store, and the MAC from
  // the pairing list; the records of the MAC no longer name the freed slot
  // (a connected one's bond is deleted at once). False (nothing sent) for a
  // MAC the dump did not list.
  bool EraseBond(std::string mac) override;
  // A connection that skips the discovery: the data service and its write
  // characteristic are made from the handle the host knows.
  bool ConnectWithHandle(InstrPtr instrument, std::uint32_t writeHandle) override;

  // The dongle primitives.
  void DeleteBond(std::uint8_t bondHandle) override;
  void RadioDisconnect(InstrPtr instrument, std::uint8_t resetFlag) override;
  // Firmware 1.42 or later.
  bool UseBonding() override;
  void OnConnected() override;
  bool EraseAllBonds() override;
  bool DisconnectByHandle(std::uint8_t connectionHandle) override;
  // Closes the dump event and the port, once the configuration thread has
  // ended.
  void ClosePort() override;
  void DeletePairing(InstrPtr instrument) override;
  bool EndProcedure() override;
  // A link the record does not own (never reported, or another's by now) is
  // neither disconnected nor released.
  void AbortConnection(std::uint16_t connectionHandle, InstrPtr instrument) override;
  void SetScanParameters() override;

  // Writes a new name into the instrument's Device Name characteristic.
  // Names longer than kMaxWriteData bytes are refused.
  bool ChangeDeviceName(const BTInstrPtr& instrument, const std::string& name) override;

  // attclient_write_command; empty (nothing to send) for data longer than
  // kMaxWriteData.
  static std::vector<std::uint8_t> BuildWriteCommand(std::uint8_t connection,
                                                     std::uint16_t attributeHandle,
                                                     const std::string& data);
  // The instrument has a data service with a characteristic that can be
  // written with or without response.
  static bool HasWritableCharacteristic(const InstrPtr& instrument);

  // What the configuration learnt.
  double GetFirmwareVersion() const { return firmwareVersion.load(); }
  std::uint32_t GetFirmwareBuild() const { return firmwareBuild.load(); }
  // The address as the dongle gave it, reversed: most significant byte first.
  BTInstr::Address GetDongleAddress() const;
  bool IsConfigured() const { return dongleConfigured.load(); }
  bool IsResetInProgress() const { return resetInProgress.load(); }
  // A copy of the keys of the stored bonds, by MAC.
  std::unordered_map<std::string, std::uint16_t> GetMacAndKey() const;

 protected:
  // The reader belongs to the link: it ends at once, and the port stays
  // open for writes until ClosePort.
  void JoinPortThread() override;

 private:
  // An instrument's received text waiting for its end of frame; it goes
  // with the record it was kept for.
  struct Pending {
    std::weak_ptr<GenericBTInstr> owner;
    ReceivedText text;
  };

  // BgapiLinkOwner, on the reader thread (LinkSource and LinkEvent also on
  // the senders').
  std::string LinkSource() override { return GetAdapterId(); }
  void LinkEvent(std::string message, std::string source, EventCode code,
                 std::int32_t sequenceNumber) override;
  bool LinkReady() override { return GetState() == DeviceState::Ready; }
  void HandleResponse(BgapiResponseKind kind, const std::uint8_t* packet, std::size_t size) override;
  void HandleEvent(BgapiEventKind kind, const std::uint8_t* packet, std::size_t size) override;

  bool SendPacket(std::vector<std::uint8_t> packet);

  // The configuration.
  void OnGetInfo(const bgapi::Payload& payload);
  void StartConfigurationThread(std::uint8_t connections);
  void FinishDongleConfiguration(std::uint8_t connections);
  void OnScanStartAnswered(std::uint16_t result);
  void OnScanStopAnswered(std::uint16_t result);
  void OnConnectAnswered(std::uint16_t result);
  // A failed command of the set-up (kinds 7, 8, 11, 16).
  void OnSetupCommandFailed(BgapiResponseKind kind, std::uint8_t connection, std::uint16_t result);

  // The events.
  void OnConnectionStatus(const bgapi::Payload& payload);
  void OnScanResponse(const bgapi::Payload& payload);
  void OnDisconnected(const BTInstrPtr& instrument, const bgapi::Payload& payload);
  void OnProcedureCompleted(const BTInstrPtr& instrument, const bgapi::Payload& payload);
  void OnAttributeValueEvent(const BTInstrPtr& instrument, const bgapi::Payload& payload);
  // The link status's instrument: the attempt under way, when it is
  // Connecting and has the status's address; bound to the link here.
  BTInstrPtr BindLink(const bgapi::Payload& payload);
  // Gives the attempt of the instrument up, as the watchdog would, and
  // reports it: ConnectionAborted with this text (source: the MAC, or the
  // dongle for the set-up's own abort).
  void AbortAndReport(std::uint16_t connectionHandle, const BTInstrPtr& instrument,
                      std::string message, std::string source);

  // The GATT set-up and the received values.
  void ConnectionProcedure(std::uint8_t connectionHandle);
  void AdvanceConnectionStep(const BTInstrPtr& instrument);
  bool SelectNextService(const BTInstrPtr& instrument);
  void StartEncryption(const BTInstrPtr& instrument);
  void OnAttributeValue(const bgapi::Payload& payload);
  // The set-up's positions back to the start of a connection.
  void ResetSetup();
  void DropPendingText(const std::string& mac);

  // The scan stop a connection request queued has been answered.
  void WaitForScanStop();

  std::atomic<double> firmwareVersion{0};
  std::atomic<std::uint32_t> firmwareBuild{0};
  mutable std::mutex addressMutex_;
  BTInstr::Address dongleAddress{};
  std::atomic<bool> resetInProgress{false};
  std::mutex disconnectMutex;
  std::mutex connectionMutex;
  std::mutex attemptMutex_;
  // The set-up's positions: one connection is set up at a time.
  mutable std::mutex setupMutex_;
  std::uint32_t characteristicIndex = 0;
  std::shared_ptr<Characteristic> currentChar;
  std::shared_ptr<BtService> currentService;
  std::uint32_t serviceIndex = 0;
  // Kept by MAC.
  std::mutex pendingMutex_;
  std::unordered_map<std::string, Pending> pendingText;
  std::atomic<bool> dongleConfigured{false};
  std::atomic<std::uint32_t> maxConnections{kDefaultMaxConnections};
  mutable std::mutex macAndKeyMutex_;
  std::unordered_map<std::string, std::uint16_t> MacAndKey;
  // The constructor's scan stop has not been answered: its answer is not
  // reported.
  std::atomic<bool> ownStopUnanswered_{false};
  std::atomic<bool> countLowered_{false};

  // The configuration thread and the dump event it waits on.
  std::mutex configMutex_;
  bool closing_ = false;
  bool configStarted_ = false;
  HANDLE psDumpDoneEvent = nullptr;
  LibraryThread configThread_;

  // Last: its reader calls into everything above, so it goes first.
  std::unique_ptr<BgapiLink> link_;
};

using DongleDevicePtr = std::shared_ptr<DongleDevice>;

}  // namespace qx
