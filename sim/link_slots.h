// The connection handles of a bench firmware's central: each handle holds a
// link, or the attempt that will make one, or nothing. The dongle numbers its
// handles from 0, the module from 1; `kFirst` says which.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sim/air/air.h"

namespace sim {

template <typename Slot, std::size_t kFirst>
class LinkSlots {
 public:
  using Post = std::function<void(std::function<void()>)>;

  // Every handle free, `count` of them (kFirst to kFirst + count - 1).
  void Assign(std::size_t count) { slots_.assign(kFirst + count, std::nullopt); }

  // One past the last handle.
  std::size_t size() const { return slots_.size(); }
  std::optional<Slot>& operator[](std::size_t handle) { return slots_[handle]; }
  const std::optional<Slot>& operator[](std::size_t handle) const { return slots_[handle]; }
  // The handles, from the first.
  auto begin() { return slots_.begin() + static_cast<std::ptrdiff_t>(std::min(kFirst, slots_.size())); }
  auto end() { return slots_.end(); }

  // The lowest handle that holds nothing.
  std::optional<std::uint8_t> Free() const {
    for (std::size_t h = kFirst; h < slots_.size(); ++h) {
      if (!slots_[h]) return static_cast<std::uint8_t>(h);
    }
    return std::nullopt;
  }

  // The slot of a handle whose link is up; nullptr for a handle that is out
  // of range, free, or still an attempt.
  Slot* Linked(std::optional<std::uint32_t> handle) {
    if (!handle || *handle < kFirst || *handle >= slots_.size()) return nullptr;
    auto& slot = slots_[*handle];
    return slot && slot->link ? &*slot : nullptr;
  }

  // The handle's slot while it still holds this very link.
  Slot* Owned(std::uint8_t handle, const std::shared_ptr<air::Link>& link) {
    Slot* slot = Linked(handle);
    return slot != nullptr && link != nullptr && slot->link == link ? slot : nullptr;
  }

  std::optional<std::uint8_t> HandleOf(const std::shared_ptr<air::Link>& link) const {
    for (std::size_t h = kFirst; h < slots_.size(); ++h) {
      if (slots_[h] && slots_[h]->link && slots_[h]->link == link) return static_cast<std::uint8_t>(h);
    }
    return std::nullopt;
  }

  // A completion the air calls on its own thread, carried onto the peer
  // thread through `post` (the firmware's, for the current epoch), where it
  // runs only while the handle still holds the link: a link that is gone, or
  // whose handle went to another one since, is the firmware's no longer.
  template <typename Result>
  std::function<void(const Result&)> OnLink(const Post& post, std::uint8_t handle,
                                            const std::shared_ptr<air::Link>& link,
                                            std::function<void(Slot&, const Result&)> then) {
    auto p = post;
    std::weak_ptr<air::Link> weak = link;
    return [p, this, handle, weak, then = std::move(then)](const Result& r) {
      if (!p) return;
      p([this, handle, weak, then, r] {
        if (Slot* slot = Owned(handle, weak.lock())) then(*slot, r);
      });
    };
  }

 private:
  std::vector<std::optional<Slot>> slots_;
};

}  // namespace sim
