// tap.cpp -- the exchange tap and the room wait: function pointers, read by the threads that send
// and receive.
#include "connection/tap.h"

#include <atomic>

namespace {

std::atomic<MessageTap> currentTap{nullptr};
std::atomic<TapRoomWait> currentRoomWait{nullptr};

}  // namespace

void SetMessageTap(MessageTap tap) { currentTap.store(tap, std::memory_order_release); }

void TapMessage(TapKind kind, const char* data, size_t length) {
  const MessageTap tap = currentTap.load(std::memory_order_acquire);
  if (tap) tap(TapEvent{kind, data, length, Endpoint{}, nullptr});
}

void TapConnected(const Endpoint& peer, SSL* ssl) {
  const MessageTap tap = currentTap.load(std::memory_order_acquire);
  if (!tap) return;
  tap(TapEvent{TapKind::Connected, nullptr, 0, peer, ssl});
}

void SetTapRoomWait(TapRoomWait wait) { currentRoomWait.store(wait, std::memory_order_release); }

void TapWaitForRoom(EventHandle stop) {
  const TapRoomWait wait = currentRoomWait.load(std::memory_order_acquire);
  if (wait) wait(stop);
}
