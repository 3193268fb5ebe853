#include "platform/team.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/cpus.h"

namespace tarnwick::speech::platform {

namespace {

// Pauses before sleeping, as the Linux build's OpenMP waits (GOMP_SPINCOUNT, speech::SPIN_WAIT):
// the next parallel step of a decoder usually follows within microseconds, and waking a thread
// that sleeps on an address costs tens of them.
constexpr int SPINS = 10000;

// What a team's workers share with the thread that owns it; the workers keep it alive.
struct Shared {
  // The run's number (above 8 bits) and its thread count (low 8 bits) in one word: a worker
  // reads the count with the number, and only the workers of a run read anything else.
  std::atomic<uint64_t> signal{0};
  std::atomic<int> pending{0};  // workers of the current run still working
  std::atomic<bool> stop{false};
  TeamPart part = nullptr;  // the current run's, written before its signal
  void* context = nullptr;
};

constexpr uint64_t THREAD_BITS = 8;
constexpr int MOST_THREADS = (1 << THREAD_BITS) - 1;

template <typename T>
void wait_while(const std::atomic<T>& a, T value) {
  for (int i = 0; i < SPINS; ++i) {
    if (a.load(std::memory_order_acquire) != value) return;
    YieldProcessor();
  }
  while (a.load(std::memory_order_acquire) == value)
    WaitOnAddress(const_cast<std::atomic<T>*>(&a), &value, sizeof value, INFINITE);
}

thread_local bool in_work = false;
thread_local int threads_set = 0;  // 0: one per usable processor
// Dynamic initialisation runs on the main thread, before main.
const DWORD main_thread = GetCurrentThreadId();

void work(std::shared_ptr<Shared> s, int index, uint64_t seen) {
  in_work = true;
  for (;;) {
    wait_while(s->signal, seen);
    seen = s->signal.load(std::memory_order_acquire);
    if (s->stop.load(std::memory_order_acquire)) return;
    const int threads = static_cast<int>(seen & MOST_THREADS);
    if (index >= threads) continue;
    s->part(s->context, index, threads);
    if (s->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) WakeByAddressSingle(&s->pending);
  }
}

class Team {
 public:
  Team() = default;
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;
  // Workers are told to end and left to do so: joining them could wait on the loader lock
  // they need to end.
  ~Team() {
    s_->stop.store(true, std::memory_order_release);
    s_->signal.fetch_add(uint64_t{1} << THREAD_BITS, std::memory_order_acq_rel);
    WakeByAddressAll(&s_->signal);
    for (std::thread& t : workers_) t.detach();
  }

  void run(TeamPart part, void* context, int threads) {
    while (static_cast<int>(workers_.size()) < threads - 1)
      workers_.emplace_back(work, s_, static_cast<int>(workers_.size()) + 1,
                            s_->signal.load(std::memory_order_relaxed));
    s_->part = part;
    s_->context = context;
    s_->pending.store(threads - 1, std::memory_order_relaxed);
    const uint64_t number = (s_->signal.load(std::memory_order_relaxed) >> THREAD_BITS) + 1;
    s_->signal.store(number << THREAD_BITS | static_cast<uint64_t>(threads), std::memory_order_release);
    WakeByAddressAll(&s_->signal);
    in_work = true;
    part(context, 0, threads);
    in_work = false;
    for (int left; (left = s_->pending.load(std::memory_order_acquire)) != 0;) wait_while(s_->pending, left);
  }

 private:
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
  std::vector<std::thread> workers_;
};

}  // namespace

int team_threads() { return threads_set > 0 ? threads_set : std::min(usable_cpus(), MOST_THREADS); }

void set_team_threads(int threads) { threads_set = std::clamp(threads, 1, MOST_THREADS); }

bool in_team_work() { return in_work; }

void run_team(TeamPart part, void* context, bool parallel) {
  const int threads = team_threads();
  if (!parallel || threads == 1 || in_work) {
    part(context, 0, 1);
    return;
  }
  // A thread's team ends with it, except the main thread's, which is left to the end of the
  // process, so that none of its teardown runs while the process exits.
  struct Holder {
    Team* team = nullptr;
    ~Holder() {
      if (GetCurrentThreadId() != main_thread) delete team;
    }
  };
  thread_local Holder holder;
  if (holder.team == nullptr) holder.team = new Team;
  holder.team->run(part, context, threads);
}

}  // namespace tarnwick::speech::platform
