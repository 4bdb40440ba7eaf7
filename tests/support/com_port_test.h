// The tests of the devices on a COM port: the library on a scaled bench
// clock with the recording host, and after each test every port closed, no
// event closed under an operation still pending and every library thread
// ended; a fresh bench between the cases of a table; and the bytes a peer
// may send that a device's reader must live through.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>

#include "core/events.h"
#include "core/threads.h"
#include "link/received_text.h"
#include "qxcomm/qxcomm.h"
#include "sim/bench.h"
#include "sim/com/com_bench.h"
#include "sim/host/host_recorder.h"
#include "sim/kernel_objects.h"
#include "support/fixtures.h"

namespace qxtest {

class ComPortTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    qx::SetHostCallback(&sim::HostRecorder::Callback);
    sim::bench().clock().SetScale(20);
  }
  void TearDown() override {
    // Whatever the test left listed goes, and with it every thread and port.
    QX_quit();
    EXPECT_EQ(sim::com::OpenHandleCount(), 0u);
    EXPECT_EQ(sim::EventsClosedUnderPendingIo(), 0u);
    EXPECT_TRUE(Eventually([] { return qx::LiveThreadCount() == 0; }));
    LibraryTest::TearDown();
  }

  // A clean bench and recorder for the next case of a table, on the same
  // scaled clock.
  static void Fresh() {
    QX_quit();
    sim::bench().Reset();
    sim::recorder().Clear();
    sim::bench().clock().SetScale(20);
  }
};

// Into a port whose device reads it: 100 blocks of random bytes from the
// seed; then, read apart from the noise, whose NUL bytes would end its text
// early, a run with no terminator that reaches the receive buffer's cap;
// then the clean stream "\r1.5\r2.5\r3.5\r" cut into pieces of one to three
// bytes, each read before the next, so that every reading after its first CR
// can be looked for.
inline void InjectNoiseThenCutStream(sim::com::Port& port, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 200);
  for (int round = 0; round < 100; ++round) {
    std::string block;
    for (int i = length(random); i > 0; --i) block.push_back(static_cast<char>(byte(random)));
    port.Inject(block);
  }
  // The reader is back in its wait, in a cycle of its own.
  ASSERT_TRUE(port.WaitDrained());
  ASSERT_TRUE(Eventually([&] { return port.PendingOperations() == 1 && port.Queued() == 0; }));
  port.Inject(std::string(qx::ReceivedText::kCapacity + 10, 'x'));
  const std::string stream = "\r1.5\r2.5\r3.5\r";
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t cut = std::min<std::size_t>(stream.size() - at, 1 + at % 3);
    port.Inject(stream.substr(at, cut));
    ASSERT_TRUE(port.WaitDrained());
    at += cut;
  }
}

}  // namespace qxtest
