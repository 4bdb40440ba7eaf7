// The bench's rotary-table encoder: the firmware of an STMicroelectronics
// USB chip's virtual COM port that reports the table's angle. It takes bare
// letters, with no terminator: "v" is answered with its version line, "r"
// with its id line, and once it has told its id it sends a reading on an
// interval. Other letters are taken and left unanswered unless a reply is
// set for them. The shaping knobs of the line firmware apply to everything
// it sends: silent, delayed, merged, split, garbled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sim/com/com_bench.h"
#include "sim/peer.h"
#include "sim/pnp/pnp_bench.h"

namespace sim::rotary {

struct EncoderConfig {
  std::string version = "KVD 1.2";
  std::string id = "ENC0042";
  ReadingSource readings = ReadingSequence({"0.000", "45.000", "90.000", "135.000"});
  // The bench milliseconds between readings once the id is told; 0: none.
  std::uint32_t intervalMs = 100;
  // Readings sent, or for ever when negative.
  std::int64_t count = -1;
};

class RotaryEncoder : public LinePeer {
 public:
  explicit RotaryEncoder(EncoderConfig config = {});

  // false: "r" goes unanswered and no reading follows, as an encoder that
  // answers only "v".
  void SetAnswersId(bool answers);
  // Every letter it has taken, in order.
  std::string Letters() const;
  bool WaitLetters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 protected:
  void OnReceive(std::string_view bytes) override;
  void OnStart() override;
  std::optional<Reply> AnswerLocked(const std::string& command) override;

 private:
  const EncoderConfig config_;
  bool answersId_ = true;
};

struct RotaryTableConfig {
  std::string comPort = "COM12";
  // The serial part of the instance id.
  std::string serial = "KVD0042";
  EncoderConfig encoder;
};

struct RotaryTable {
  std::shared_ptr<pnp::Node> node;
  std::shared_ptr<com::Port> port;
  std::shared_ptr<RotaryEncoder> encoder;
};

// Plugs a rotary table: a USB device node "USB\VID_0483&PID_5740\<serial>"
// named "STMicroelectronics Virtual COM Port (<port>)" with its COM port,
// and the encoder on the port's far end.
RotaryTable Plug(RotaryTableConfig config = {});

}  // namespace sim::rotary
