// The worker's pool of the buffers that a connection holds while a request or an answer is unfinished.
#include "internal/httpserver/pending.h"

#include <utility>

namespace quarn::httpserver {
namespace {

constexpr std::size_t kSparePending = 64;  // per worker
constexpr std::size_t kMaxKeptCapacity = 4 * 1024;
// Made with the pool: a thread that takes a worker over brings a pool of its own, which would otherwise be
// empty, so that the first requests spanning reads after a hand-over allocated. Room for the start of a
// typical request, a few connections' worth.
constexpr std::size_t kFirstPending = 4;
constexpr std::size_t kFirstCapacity = 512;

}  // namespace

PendingPool::PendingPool() {
  spare_.reserve(kSparePending);
  for (std::size_t i = 0; i < kFirstPending; ++i) {
    auto p = std::make_unique<Pending>();
    p->in.reserve(kFirstCapacity);
    spare_.push_back(std::move(p));
  }
}

std::unique_ptr<Pending> PendingPool::Take() {
  if (spare_.empty()) return std::make_unique<Pending>();
  std::unique_ptr<Pending> p = std::move(spare_.back());
  spare_.pop_back();
  return p;
}

void PendingPool::Give(std::unique_ptr<Pending> p) {
  if (p == nullptr || spare_.size() >= kSparePending) return;
  // Only modest capacity is kept.
  const auto keep = [](std::string& s) {
    if (s.capacity() > kMaxKeptCapacity) std::string().swap(s);
    s.clear();
  };
  keep(p->in);
  keep(p->held);
  keep(p->out);
  keep(p->head);
  keep(p->bodyText);
  p->reading = false;
  p->scanned = 0;
  p->body.reset();
  p->heldMarks = {};
  p->heldClose = p->heldKeepAlive10 = false;
  p->outSent = 0;
  spare_.push_back(std::move(p));
}

}  // namespace quarn::httpserver
