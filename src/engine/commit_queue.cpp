#include "engine/commit_queue.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "engine/db_exc.h"
#include "engine/instance.h"
#include "engine/session.h"
#include "engine/transaction.h"

namespace engine {
namespace {

std::atomic<std::uint64_t> g_commits{0};
std::atomic<std::uint64_t> g_requests{0};
std::atomic<std::uint64_t> g_largest{0};

void count(std::uint64_t groupSize) noexcept {
  g_commits.fetch_add(1, std::memory_order_relaxed);
  g_requests.fetch_add(groupSize, std::memory_order_relaxed);
  auto largest = g_largest.load(std::memory_order_relaxed);
  while (groupSize > largest && !g_largest.compare_exchange_weak(largest, groupSize, std::memory_order_relaxed)) {
  }
}

}  // namespace

CommitQueue::Stats CommitQueue::stats() noexcept {
  return {g_commits.load(std::memory_order_relaxed), g_requests.load(std::memory_order_relaxed),
          g_largest.load(std::memory_order_relaxed)};
}

CommitQueue::~CommitQueue() { close(); }

void CommitQueue::close() noexcept {
  {
    sys::MutexLock lock(mutex_);
    closed_ = true;
  }
  release();
}

void CommitQueue::release() noexcept {
  std::unique_ptr<Session> session;
  sys::MutexLock lock(mutex_);
  session = std::move(session_);
  lock.unlock();
}

std::unique_ptr<Session> CommitQueue::takeSession(Session& own) noexcept {
  {
    sys::MutexLock lock(mutex_);
    if (closed_) return nullptr;
    if (session_) return std::move(session_);
  }
  try {
    auto session = own.instance()->beginQueueSession();
    session->execute("PRAGMA cache_size=-" + std::to_string(kQueueSessionCacheKiB));
    return session;
  } catch (const std::exception&) {
    // The leader's own session serves; the next leader tries again.
    return nullptr;
  }
}

void CommitQueue::giveBack(std::unique_ptr<Session> session) noexcept {
  if (!session) return;
  sys::MutexLock lock(mutex_);
  if (closed_) {
    // Closed while the group ran: the session closes here, outside the lock.
    lock.unlock();
    session.reset();
    return;
  }
  session_ = std::move(session);
}

std::size_t CommitQueue::queued() const {
  sys::MutexLock lock(mutex_);
  return queue_.size();
}

void CommitQueue::run(Session& own, std::uint64_t bytes, const Body& body) {
  Request request{body, bytes, false};
  if (submit(own, request) == State::RetryAlone) {
    Request alone{body, bytes, true};
    submit(own, alone);
    if (alone.error) std::rethrow_exception(alone.error);
    return;
  }
  if (request.error) std::rethrow_exception(request.error);
}

CommitQueue::State CommitQueue::submit(Session& own, Request& request) {
  // Filled under the lock, so it must not allocate: a failure there would
  // leave the queue without a leader.
  std::vector<Request*> group;
  group.reserve(kMaxGroupRequests);
  bool leads = false;
  {
    sys::MutexLock lock(mutex_);
    queue_.push_back(&request);
    leads = queue_.size() == 1;
  }
  if (!leads) {
    sys::MutexLock lock(request.mutex);
    request.ready.wait(lock.native(),
                       [&]() REQUIRES(request.mutex) { return request.state != State::Queued || request.lead; });
    if (request.state != State::Queued) return request.state;
  }
  {
    // This request is the queue's front and leads: it takes what queued
    // behind it.
    sys::MutexLock lock(mutex_);
    std::uint64_t bytes = 0;
    for (Request* next : queue_) {
      if (!group.empty() &&
          (request.alone || next->alone || group.size() >= kMaxGroupRequests || bytes + next->bytes > kMaxGroupBytes)) {
        break;
      }
      group.push_back(next);
      bytes += next->bytes;
    }
  }

  auto session = takeSession(own);
  runGroup(session ? *session : own, group);
  giveBack(std::move(session));

  Request* next = nullptr;
  {
    sys::MutexLock lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(group.size()));
    if (!queue_.empty()) next = queue_.front();
    count(group.size());
  }
  // The next group starts syncing while this one's writers wake. A waiter
  // returns only after it took its own mutex, so each request stays valid
  // until its notification below has been given.
  if (next) {
    sys::MutexLock lock(next->mutex);
    next->lead = true;
    next->ready.notify_one();
  }
  for (Request* done : group) {
    sys::MutexLock lock(done->mutex);
    done->state = done->outcome;
    if (done != &request) done->ready.notify_one();
  }
  return request.outcome;
}

void CommitQueue::runGroup(Session& session, const std::vector<Request*>& group) noexcept {
  try {
    DB::Transaction txn(session, DB::Transaction::kRetryBegin);
    do {
      for (Request* r : group) {
        r->outcome = State::Done;
        r->error = nullptr;
      }
      try {
        runBodies(session, group);
        txn.commit();
      } catch (const DB::DBExc& e) {
        if (!txn.isRetryable(e)) throw;
      }
    } while (txn.retry());
  } catch (...) {
    // Nothing of the group is stored. A request that failed on its own
    // keeps its own failure; one that was to run alone still does.
    const auto error = std::current_exception();
    for (Request* r : group) {
      if (r->outcome == State::Done && !r->error) r->error = error;
    }
  }
}

void CommitQueue::runBodies(Session& session, const std::vector<Request*>& group) {
  if (group.size() == 1) {
    group.front()->body(session);
    return;
  }
  for (Request* r : group) {
    session.prepare("SAVEPOINT request").run();
    try {
      r->body(session);
    } catch (const DB::DBExc& e) {
      // A failure that ended SQLite's transaction took the group with it.
      if (!session.transactionOpen()) throw;
      if (DB::Transaction::isRetryableCode(e.code())) {
        r->outcome = State::RetryAlone;
      } else {
        r->error = std::current_exception();
      }
      session.prepare("ROLLBACK TO request").run();
    } catch (...) {
      if (!session.transactionOpen()) throw;
      r->error = std::current_exception();
      session.prepare("ROLLBACK TO request").run();
    }
    session.prepare("RELEASE request").run();
  }
}

}  // namespace engine
