#pragma once

// Parking a handler's call on its worker's loop: the call runs on a fiber, which the loop resumes once what it
// waits for is there; meanwhile another fiber runs the loop on the same thread. See fibers.cpp.

#include <mutex>
#include <optional>

#include "internal/httpserver/blocking.h"

namespace quarn::httpserver {

// Whether the calling code can park: see WaitsOnLoop.
[[nodiscard]] bool CanPark() noexcept;
// WaitReady on the loop; nullopt when the call cannot park, and has not waited.
[[nodiscard]] std::optional<int> ParkForFd(int fd, short events, std::optional<WaitDeadline> deadline) noexcept;
// Wakeup::Wait on the loop, with lock held and the wake-up waiting; nullopt when the call cannot park.
[[nodiscard]] std::optional<bool> ParkForWakeup(Wakeup& wakeup, std::unique_lock<std::mutex>& lock,
                                                std::optional<WaitDeadline> deadline);
// From Wakeup::Notify, with its mutex held: has the parked call's loop resume it.
void UnparkLater(Wakeup::Parked& parked) noexcept;

}  // namespace quarn::httpserver
