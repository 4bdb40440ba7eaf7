// What the radio hub's two source files share: the token its handlers hold,
// the count of handlers and attempts running, and the events held back
// while a walk of the connected list holds its lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "radio/bluetooth_card.h"

namespace qx {

struct BluetoothCard::Life {
  explicit Life(BluetoothCard* card) : card(card) {}
  BluetoothCard* const card;
  mutable std::mutex mutex;
  std::condition_variable idle;
  bool closed = false;
  std::size_t running = 0;
};

// The lives the calling thread has entered, so that Close run from inside
// one of the card's own handlers does not wait for itself.
std::vector<const void*>& EnteredLives();

// A handler or an attempt of the card, counted while it runs. Not entered
// once the card is closed.
class BluetoothCard::Entry {
 public:
  explicit Entry(const std::shared_ptr<Life>& life) : life_(life) {
    if (!life_) return;
    std::lock_guard<std::mutex> lock(life_->mutex);
    if (life_->closed) return;
    ++life_->running;
    entered_ = true;
    EnteredLives().push_back(life_.get());
  }
  ~Entry() {
    if (!entered_) return;
    std::vector<const void*>& lives = EnteredLives();
    auto it = std::find(lives.rbegin(), lives.rend(), static_cast<const void*>(life_.get()));
    if (it != lives.rend()) lives.erase(std::next(it).base());
    std::lock_guard<std::mutex> lock(life_->mutex);
    --life_->running;
    life_->idle.notify_all();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  explicit operator bool() const { return entered_; }
  BluetoothCard* card() const { return life_->card; }

 private:
  std::shared_ptr<Life> life_;
  bool entered_ = false;
};

// Events made during a walk of the connected list.
struct CardOutbox {
  struct Pending {
    std::string message;
    std::string source;
    EventCode code;
    bool withCounter;
  };
  const BluetoothCard* card;
  std::vector<Pending> events;
};

CardOutbox* CurrentOutbox();
void SetCurrentOutbox(CardOutbox* box);
// Sends what the walk held back, in order.
void FlushOutbox(CardOutbox& box);

}  // namespace qx
