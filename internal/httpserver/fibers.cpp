#include "internal/httpserver/fibers.h"

namespace quarn::httpserver {

bool CanPark() noexcept { return false; }
std::optional<int> ParkForFd(int, short, std::optional<WaitDeadline>) noexcept { return std::nullopt; }
std::optional<bool> ParkForWakeup(Wakeup&, std::unique_lock<std::mutex>&, std::optional<WaitDeadline>) {
  return std::nullopt;
}
void UnparkLater(Wakeup::Parked&) noexcept {}

}  // namespace quarn::httpserver
