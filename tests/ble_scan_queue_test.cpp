// The scan queue: the order in which starts and stops reach the hub, the
// hand-over of the hub's answers, the scan timers and the shutdown.
#include <gtest/gtest.h>

#include <time.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "ble/scanning_object.h"
#include "platform/kernel.h"
#include "sim/bench.h"
#include "support/fixtures.h"
#include "support/test_hub.h"

namespace {

using qx::DeviceType;
using qxtest::Answer;
using qxtest::Eventually;
using qxtest::TestHub;

class ScanQueue : public ::testing::Test {
 protected:
  void SetUp() override { sim::bench().Reset(); }
  void TearDown() override { sim::bench().Reset(); }

  static std::vector<std::string> ScanOps(const TestHub& hub) {
    std::vector<std::string> ops;
    for (const auto& c : hub.Calls()) {
      if (c.op == "StartScan" || c.op == "StopScan") ops.push_back(c.op);
    }
    return ops;
  }
  // The answer to the action in hand has been reported.
  static bool Answered(const TestHub& hub) { return !hub.GetScanner()->IsWaitingAnswerFromDongle(); }
};

struct QueueCase {
  const char* what;
  std::function<void(TestHub&)> run;
  // The actions the hub was handed, in order; the last is a sentinel queued
  // after the case so that everything before it has been taken.
  std::vector<std::string> ops;
};

TEST_F(ScanQueue, ActionsReachTheHubOneAtATime) {
  const QueueCase cases[] = {
      {"a start while a scan runs is dropped",
       [](TestHub& hub) {
         hub.AddStartAction(0);
         hub.AddStartAction(0);
         hub.AddStopAction();  // sentinel
       },
       {"StartScan", "StopScan"}},
      {"a stop while no scan runs is dropped",
       [](TestHub& hub) {
         hub.AddStopAction();
         hub.AddStartAction(0);  // sentinel
       },
       {"StartScan"}},
      {"a stop queued during a start is taken after its answer",
       [](TestHub& hub) {
         hub.startAnswer = Answer::Later;
         hub.AddStartAction(0);
         ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
         hub.AddStopAction();
         hub.AnswerStartScan(true);
         hub.startAnswer = Answer::Ok;
         hub.AddStartAction(0);  // sentinel
       },
       {"StartScan", "StopScan", "StartScan"}},
      {"a stop queued during a start that fails is dropped",
       [](TestHub& hub) {
         hub.startAnswer = Answer::Later;
         hub.AddStartAction(0);
         ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
         hub.AddStopAction();
         hub.AnswerStartScan(false);
         hub.startAnswer = Answer::Ok;
         hub.AddStartAction(0);  // sentinel
       },
       {"StartScan", "StartScan"}},
      {"a failed stop leaves the scan running",
       [](TestHub& hub) {
         hub.stopAnswer = Answer::Fail;
         hub.AddStartAction(0);
         hub.AddStopAction();
         hub.AddStartAction(0);
         hub.AddStopAction();  // sentinel
       },
       {"StartScan", "StopScan", "StopScan"}},
      {"a delayed answer holds the next action back",
       [](TestHub& hub) {
         hub.startAnswer = Answer::Delayed;
         hub.AddStartAction(0);
         hub.AddStopAction();
       },
       {"StartScan", "StopScan"}},
      {"a hub that throws instead of answering does not stop the queue",
       [](TestHub& hub) {
         hub.startAnswer = Answer::Throw;
         hub.AddStartAction(0);
         ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
         hub.startAnswer = Answer::Ok;
         hub.AddStartAction(0);  // sentinel
       },
       {"StartScan", "StartScan"}},
  };
  for (const auto& c : cases) {
    TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
    c.run(hub);
    EXPECT_TRUE(Eventually([&] { return ScanOps(hub).size() >= c.ops.size(); })) << c.what;
    EXPECT_TRUE(Eventually([&] { return Answered(hub); })) << c.what;
    EXPECT_EQ(ScanOps(hub), c.ops) << c.what;
    EXPECT_EQ(hub.GetScanner()->QueueSize(), 0u) << c.what;
  }
}

TEST_F(ScanQueue, HubAnswersNeverLeaveTheWorker) {
  TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
  hub.AddStartAction(0);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
  hub.AddStopAction();
  ASSERT_TRUE(hub.WaitForCalls("StopScan", 1));
  const auto calls = hub.Calls();
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  for (const auto& c : calls) EXPECT_EQ(c.thread, calls[0].thread) << c.op;
}

TEST_F(ScanQueue, StandardOutputLines) {
  TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
  qxtest::StdoutCapture capture;
  hub.AddStartAction(0);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
  ASSERT_TRUE(Eventually([&] { return Answered(hub); }));
  hub.AddStopAction();
  ASSERT_TRUE(hub.WaitForCalls("StopScan", 1));
  ASSERT_TRUE(Eventually([&] { return Answered(hub); }));
  EXPECT_EQ(capture.Take(),
            "Add startAction: 1\n"
            "Consume queue 1 QueueSize: 0\n"
            "StartScan in ScanningObject\n"
            "SetIsWaitingAnswerFromDongle: 1\n"
            "SetScanRunning: 1\n"
            "SetIsWaitingAnswerFromDongle: 0\n"
            "Add stopAction\n"
            "Consume queue 0 QueueSize: 0\n"
            "StopScan in ScanningObject\n"
            "SetIsWaitingAnswerFromDongle: 1\n"
            "SetScanRunning: 0\n"
            "SetIsWaitingAnswerFromDongle: 0\n");
}

TEST_F(ScanQueue, TimedScanStopsAtTheFirstRoundAfterItsTime) {
  // The limit ends in the seventh round (2100), and the bound leaves out the
  // eighth (2400). A clock at a quarter of real speed turns the 200 ms the
  // stop may take past that round into 800 ms of real time, well above a
  // loaded machine's scheduling lag, which builds up over every round.
  constexpr std::uint32_t kScanMs = 2000;
  sim::bench().clock().SetScale(0.25);
  TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
  hub.AddStartAction(kScanMs);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
  const std::uint32_t started = hub.Calls("StartScan")[0].tick;
  ASSERT_TRUE(hub.WaitForCalls("StopScan", 1, std::chrono::seconds(60)));
  const std::uint32_t stopped = hub.Calls("StopScan")[0].tick;
  EXPECT_GE(stopped - started, kScanMs);
  EXPECT_LE(stopped - started, kScanMs + qxtest::kScanTimerRoundMs);
  EXPECT_TRUE(Eventually([&] { return hub.GetScanner()->RunningTimers() == 0; }));
}

TEST_F(ScanQueue, ScanWithoutTimeLimitHasNoTimer) {
  const struct {
    std::uint32_t parameter;
    std::size_t timers;
  } cases[] = {{0, 0}, {1, 0}, {static_cast<std::uint32_t>(-7), 0}, {2, 1}};
  for (const auto& c : cases) {
    TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
    hub.AddStartAction(c.parameter);
    ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
    ASSERT_TRUE(Eventually([&] { return Answered(hub); }));
    EXPECT_EQ(hub.Calls("StartScan")[0].value, c.parameter);
    EXPECT_EQ(hub.GetScanner()->RunningTimers(), c.timers) << c.parameter;
  }
}

// Holds the worker inside the raise of a start, ahead of the hub's own
// handler, until the test opens it; afterwards every raise goes through.
class StartGate {
 public:
  static void Pass(void* receiver) {
    auto* gate = static_cast<StartGate*>(receiver);
    std::unique_lock<std::mutex> lock(gate->mutex_);
    gate->reached_ = true;
    gate->changed_.notify_all();
    gate->changed_.wait(lock, [gate] { return gate->open_; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return reached_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The start after a timed one is dropped, but it becomes the worker's action
// in hand as soon as the timed one is answered, while the timer that answer
// started may not have looked at anything yet: the timer must keep the timed
// start's time. The hub answers on the worker itself, inside the raise, with
// the next start already queued, so the worker takes that start within
// microseconds of the answer, long before a new timer thread runs; a few
// rounds, each on a fresh hub, leave a timer that reads its time late no
// chance to pass.
TEST_F(ScanQueue, TimerKeepsTheTimeOfTheStartItAnswers) {
  constexpr std::uint32_t kScanMs = 5000;
  sim::bench().clock().SetScale(50);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    StartGate gate;
    TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
    hub.GetScanner()->HookCanStartScanEvent(&gate, &StartGate::Pass);
    hub.AddStartAction(kScanMs);
    hub.AddStartAction(1);
    ASSERT_TRUE(gate.WaitReached());
    ASSERT_EQ(hub.GetScanner()->QueueSize(), 1u);
    const std::uint32_t answered = timeGetTime();
    gate.Open();
    ASSERT_TRUE(hub.WaitForCalls("StopScan", 1));
    EXPECT_GE(hub.Calls("StopScan")[0].tick - answered, kScanMs);
    EXPECT_EQ(hub.CountOf("StartScan"), 1u);
    EXPECT_EQ(hub.Calls("StartScan")[0].value, kScanMs);
  }
}

// A scan stopped and started again within one round of the old timer: the
// old timer must leave the new scan alone.
TEST_F(ScanQueue, OldTimerNeverStopsANewerScan) {
  TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
  hub.AddStartAction(60000);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
  ASSERT_TRUE(Eventually([&] { return Answered(hub); }));
  ASSERT_EQ(hub.GetScanner()->RunningTimers(), 1u);
  hub.AddStopAction();
  hub.AddStartAction(1);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 2));
  ASSERT_TRUE(Eventually([&] { return Answered(hub); }));
  EXPECT_TRUE(Eventually([&] { return hub.GetScanner()->RunningTimers() == 0; },
                         std::chrono::seconds(5)));
  EXPECT_EQ(ScanOps(hub), (std::vector<std::string>{"StartScan", "StopScan", "StartScan"}));
  EXPECT_TRUE(hub.GetScanner()->IsScanRunning());
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(ScanQueue, WorkerSleepsWhileTheAnswerIsAwaited) {
  TestHub hub(0, DeviceType::DongleDevice, "00112233AABB");
  hub.startAnswer = Answer::Later;
  hub.stopAnswer = Answer::Later;
  hub.AddStartAction(0);
  ASSERT_TRUE(hub.WaitForCalls("StartScan", 1));
  hub.AddStopAction();
  hub.AddStopAction();
  hub.AddStopAction();
  // A measuring window, not a wait for anything: the worker has work queued
  // and nothing it may take.
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = ProcessCpuSeconds() - before;
  EXPECT_LT(used, 0.1);
  EXPECT_EQ(hub.CountOf("StopScan"), 0u);
  // The answer frees the next action at once.
  hub.AnswerStartScan(true);
  EXPECT_TRUE(hub.WaitForCalls("StopScan", 1));
  EXPECT_EQ(hub.GetScanner()->QueueSize(), 2u);
}

// The timer is in a pause that nothing ends early when Close begins: Close
// must be back only once the timer has ended, so nothing of the queue is
// released under it. At the bench's real speed the pause lasts far longer
// than a Close that does not wait for it.
TEST_F(ScanQueue, CloseEndsTheWorkerAndWaitsForTimers) {
  auto hub = std::make_shared<TestHub>(0, DeviceType::DongleDevice, "00112233AABB");
  const auto scanner = hub->GetScanner();
  const std::optional<std::uint32_t> pauseBegan =
      qxtest::StartTimerInAPause([&] { hub->AddStartAction(60000); });
  ASSERT_TRUE(pauseBegan.has_value());
  ASSERT_EQ(scanner->RunningTimers(), 1u);
  hub->Close();
  EXPECT_EQ(scanner->RunningTimers(), 0u);
  EXPECT_GE(timeGetTime() - *pauseBegan, qxtest::kScanTimerRoundMs);
  hub->Close();
  // Queued after the shutdown: kept, never taken, and the hub is not called.
  hub->AddStartAction(0);
  EXPECT_EQ(scanner->QueueSize(), 1u);
  EXPECT_EQ(hub->CountOf("StartScan"), 1u);
  hub.reset();
  // The timer counts itself out before it lets go of its share (so that a
  // last share never waits for its own thread): the share goes just after
  // Close is back, not before.
  EXPECT_TRUE(Eventually([&] { return scanner.use_count() == 1; })) << scanner.use_count();
}

// Deleted without Close: the base still stops the queue, so neither the
// worker nor a timer can reach the hub that is gone.
TEST_F(ScanQueue, HubDestroyedWithoutCloseStopsItsQueue) {
  auto hub = std::make_shared<TestHub>(0, DeviceType::DongleDevice, "00112233AABB");
  hub->closeOnDestroy = false;
  hub->AddStartAction(60000);
  ASSERT_TRUE(hub->WaitForCalls("StartScan", 1));
  ASSERT_TRUE(Eventually([&] { return Answered(*hub); }));
  const auto scanner = hub->GetScanner();
  hub.reset();
  EXPECT_EQ(scanner->RunningTimers(), 0u);
  scanner->AddStopAction();
  EXPECT_EQ(scanner->QueueSize(), 1u);
}

struct Subscriber {
  std::mutex* mutex;
  std::vector<std::string>* log;
  std::string name;
};

void Record(void* receiver) {
  auto* s = static_cast<Subscriber*>(receiver);
  std::lock_guard<std::mutex> lock(*s->mutex);
  s->log->push_back(s->name);
}

void Other(void*) {}

TEST_F(ScanQueue, SubscriptionsAreCalledMostRecentFirst) {
  std::mutex mutex;
  std::vector<std::string> log;
  Subscriber a{&mutex, &log, "a"}, b{&mutex, &log, "b"};
  auto scanner = std::make_shared<qx::ScanningObject>();
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  };
  scanner->HookCanStartScanEvent(&a, &Record);
  scanner->HookCanStartScanEvent(&b, &Record);
  scanner->AddStartAction(0);
  ASSERT_TRUE(Eventually([&] { return logged().size() == 2; }));
  EXPECT_EQ(logged(), (std::vector<std::string>{"b", "a"}));

  EXPECT_EQ(scanner->UnhookCanStartScanEvent(&a, &Other), 1);
  EXPECT_EQ(scanner->UnhookCanStopScanEvent(&a, &Record), 1);
  EXPECT_EQ(scanner->UnhookCanStartScanEvent(&a, &Record), 0);
  EXPECT_EQ(scanner->UnhookCanStartScanEvent(&a, &Record), 1);

  // Nobody answered: the queue waits, and the answer lets the next start through.
  scanner->AddStartAction(0);
  scanner->SetIsWaitingAnswerFromDongle(false);
  ASSERT_TRUE(Eventually([&] { return logged().size() == 3; }));
  EXPECT_EQ(logged().back(), "b");
  scanner->Shutdown();
  scanner->Shutdown();
}

}  // namespace
