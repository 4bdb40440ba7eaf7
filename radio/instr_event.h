// An event of a radio instrument: a list of subscriptions, each a receiver
// and one of its handlers. A new subscription goes to the front, a raise
// calls them from the front, so the newest first. A handler may unhook
// subscriptions of the same event, its own included, while the event is
// raised: the raise goes on with those still hooked and never calls a
// removed one. The list's lock is never held while a handler runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace qx {

template <typename Arg>
class InstrEvent {
 public:
  using Handler = std::function<void(const Arg&)>;

  // receiver and key name the subscription for Unhook; always 0.
  std::int32_t Hook(const void* receiver, int key, Handler handler) {
    auto sub = std::make_shared<Sub>(Sub{receiver, key, std::move(handler)});
    std::lock_guard<std::mutex> lock(mutex_);
    subs_.push_front(std::move(sub));
    return 0;
  }

  // Takes out the first subscription from the front with this receiver and
  // key: 0; 1 when none matched.
  std::int32_t Unhook(const void* receiver, int key) {
    std::shared_ptr<Sub> removed;  // freed outside the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if ((*it)->receiver == receiver && (*it)->key == key) {
        removed = std::move(*it);
        subs_.erase(it);
        return 0;
      }
    }
    return 1;
  }

  void Raise(const Arg& arg) {
    std::deque<std::shared_ptr<Sub>> snapshot;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      snapshot = subs_;
    }
    for (const std::shared_ptr<Sub>& sub : snapshot) {
      if (!StillHooked(sub.get())) continue;
      sub->handler(arg);
    }
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subs_.size();
  }

 private:
  struct Sub {
    const void* receiver;
    int key;
    Handler handler;
  };

  bool StillHooked(const Sub* sub) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& s : subs_) {
      if (s.get() == sub) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<Sub>> subs_;
};

}  // namespace qx
