// The rotary-table encoder's firmware and the plugging of a rotary table.
#include "sim/rotary/rotary_encoder.h"

#include <mutex>

namespace sim::rotary {

RotaryEncoder::RotaryEncoder(EncoderConfig config)
    : LinePeer(false, {}, config.readings), config_(std::move(config)) {}

void RotaryEncoder::SetAnswersId(bool answers) {
  std::lock_guard<std::mutex> lock(peerMutex_);
  answersId_ = answers;
}

std::string RotaryEncoder::Letters() const {
  std::string letters;
  for (const ReceivedCommand& command : Commands()) letters += command.text;
  return letters;
}

bool RotaryEncoder::WaitLetters(std::size_t count, std::chrono::milliseconds timeout) const {
  return WaitCommands(count, timeout);
}

void RotaryEncoder::OnStart() {
  // Each plug starts it silent: readings wait for the next "r".
  StopStreaming();
  LinePeer::OnStart();
}

void RotaryEncoder::OnReceive(std::string_view bytes) {
  for (char c : bytes) {
    HandleCommand(std::string(1, c));
    if (c != 'r') continue;
    std::uint32_t after;
    {
      std::lock_guard<std::mutex> lock(peerMutex_);
      if (!answersId_ || config_.intervalMs == 0) continue;
      after = DelayLocked() + config_.intervalMs;
    }
    // The first reading one interval after the id line; an "r" asked again
    // leaves a running stream alone.
    After(after, [this] {
      if (!Streaming()) StartStreaming(config_.intervalMs, config_.count);
    });
  }
}

std::optional<LinePeer::Reply> RotaryEncoder::AnswerLocked(const std::string& command) {
  if (SetReplyLocked(command)) return LinePeer::AnswerLocked(command);
  Reply reply;
  if (command == "v") {
    reply.chunks.push_back(config_.version + "\r");
    return reply;
  }
  if (command == "r") {
    reply.kind = Kind::Identification;
    if (!answersId_) return reply;
    reply.chunks.push_back(config_.id + "\r");
    return reply;
  }
  return std::nullopt;
}

RotaryTable Plug(RotaryTableConfig config) {
  auto encoder = std::make_shared<RotaryEncoder>(config.encoder);
  const std::string name = "STMicroelectronics Virtual COM Port";
  const std::string friendly = name + " (" + config.comPort + ")";
  pnp::NodeConfig node;
  node.instanceId = "USB\\VID_0483&PID_5740\\" + config.serial;
  node.friendlyName = std::u16string(friendly.begin(), friendly.end());
  node.deviceDesc = std::u16string(name.begin(), name.end());
  node.comPort = config.comPort;
  RotaryTable table;
  table.node = pnp::Plug(std::move(node), encoder);
  table.port = table.node->ComPort();
  table.encoder = std::move(encoder);
  return table;
}

}  // namespace sim::rotary
