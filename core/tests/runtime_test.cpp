/*
 * Tests how the runtime starts, orders, cancels and settles coroutine tasks, and how semaphore
 * permits decide when queued tasks may run. A typical test puts its scenario in a coroutine on a
 * shard, and run() blocks the gtest thread until that coroutine has finished. The scenario reports
 * trouble as an error Result and hands its findings back as plain values, which the test thread
 * then checks with gtest macros. Tasks share state through shared_ptr parameters, which their
 * coroutine frames keep alive. Ordering is forced with channels, permits and short sleeps.
 */
#include "zorvane/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

// Runs `body` as a task on the runtime and blocks the test thread for its result.
template <class T>
Result<T> run(asio::awaitable<Result<T>> body) {
  std::promise<TaskOutcome<T>> done;
  auto future = done.get_future();
  // join() has to be awaited, so a second task does it and passes the outcome through the promise.
  // Handle and promise are parameters, not captures, so that they live in the coroutine frame:
  // set_value can let run() return, ending its locals, while this coroutine is still finishing.
  auto waiter = [](JoinHandle<T> handle,
                   std::promise<TaskOutcome<T>> p) -> asio::awaitable<Result<Unit>> {
    p.set_value(co_await handle.join());
    co_return Unit{};
  };
  JoinHandle<T> handle = runtime().spawn(std::move(body));
  runtime().spawn(waiter(std::move(handle), std::move(done)));
  // Blocks the calling thread, so run() belongs on the test thread; on a shard it could hold up
  // the very tasks it waits for.
  TaskOutcome<T> outcome = future.get();
  // EXPECT and not ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(outcome.state(), TaskOutcome<T>::State::Finished);
  return std::move(outcome).result();
}

// The result of the sleep is ignored, so nothing here tells a full sleep from a cut one. When the
// abort test sees Cancelled, that state comes from the runtime and not from a value returned here.
asio::awaitable<Result<int>> value_after(std::chrono::milliseconds delay, int value) {
  co_await sleep_for(delay);
  co_return value;
}

// The co_await makes this a coroutine, so the exception leaves the running task after the delay
// and not the call that created it.
asio::awaitable<Result<int>> throws_after(std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  throw std::runtime_error("boom");
}

}  // namespace

TEST(TaskSet, YieldsOutcomesInCompletionOrder) {
  // Each task finishes only when its gate opens, and a gate opens only after the previous outcome
  // came out, so the finishing order is fixed however slowly the machine runs.
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto gated = [](std::shared_ptr<Gate> gate, int value) -> asio::awaitable<Result<int>> {
    // as_tuple turns a receive error into a value, which is dropped here, so the task goes on
    // instead of throwing.
    co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
    if (value < 0) co_return ClientError::network("bad");
    co_return value;
  };
  // A lambda coroutine reads its captures through the closure object, so `body` has to outlive the
  // coroutine's use of them. It does, because run() returns only once the coroutine has produced
  // its outcome.
  auto body = [gated]() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Gate>> gates;
    TaskSet<int> set{executor, 4};
    for (int value : {1, 2, 3, -1}) {
      // With room for one message, try_send succeeds even if the task has not reached its receive
      // yet, so an early opening is not lost.
      gates.push_back(std::make_shared<Gate>(executor, 1));
      set.spawn(runtime().next_executor(), gated(gates.back(), value));
    }
    std::vector<int> order;
    // Gates 0 to 3 belong to the values 1, 2, 3 and -1, so opening 3, 1, 2, 0 has to give -1, 2,
    // 3, 1.
    for (std::size_t opened : {3, 1, 2, 0}) {
      gates[opened]->try_send(boost::system::error_code{});
      auto outcome = co_await set.next();
      if (!outcome) co_return ClientError::network("set ended early");
      // A task that returned an error still finished and has a result; it is recorded as -1, the
      // same number that made it fail.
      Result<int> r = std::move(*outcome).result();
      order.push_back(r ? *r : -1);
    }
    // Four tasks were spawned and four outcomes taken, so next() must now come back empty.
    if (co_await set.next()) co_return ClientError::network("an outcome too many");
    co_return order;
  };
  Result<std::vector<int>> order = run(body());
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(*order, (std::vector<int>{-1, 2, 3, 1}));
}

TEST(TaskSet, ReportsPanicsAndAbortsWhatIsLeftWhenDestroyed) {
  // The task left over reports whether its sleep ran out or was cut short; left running, it
  // would report "ran out" after 10 s and the check below fails.
  using Slept = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;
  auto sleeper = [](std::shared_ptr<Slept> slept) -> asio::awaitable<Result<int>> {
    // The argument is evaluated first, so the send happens after the sleep has ended, whichever
    // way it ended. The channel's single slot keeps the message until the body gets round to
    // receiving it.
    slept->try_send(boost::system::error_code{}, co_await sleep_for(10s));
    co_return 7;
  };
  auto body = [sleeper]() -> asio::awaitable<Result<std::pair<std::string, bool>>> {
    auto executor = co_await asio::this_coro::executor;
    auto slept = std::make_shared<Slept>(executor, 1);
    std::string panic;
    {
      // The inner block exists for the set's destructor: leaving it while the sleeper is still
      // waiting is what should abort that task. The thrower needs 1 ms against the sleeper's 10 s,
      // so its outcome comes out first.
      TaskSet<int> set{executor, 2};
      set.spawn(runtime().next_executor(), throws_after(1ms));
      set.spawn(runtime().next_executor(), sleeper(slept));
      auto first = co_await set.next();
      // On any other state `panic` stays empty and the comparison with "boom" fails on the test
      // thread.
      if (first->state() == TaskOutcome<int>::State::Panicked) panic = first->panic_description();
    }
    // The set is gone, so the sleeper's outcome can no longer be taken from it; the channel
    // carries the news instead.
    auto [ec, ran_out] = co_await slept->async_receive(use_result);
    if (ec) co_return ClientError::network("no word from the task left over");
    co_return std::pair{panic, ran_out};
  };
  Result<std::pair<std::string, bool>> seen = run(body());
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->first, "boom");
  EXPECT_FALSE(seen->second) << "the task left over was not aborted";
}

TEST(JoinHandle, AbortEndsTheTaskAtItsWaitAsCancelled) {
  auto body = []() -> asio::awaitable<Result<int>> {
    JoinHandle<int> handle = runtime().spawn(value_after(10s, 1));
    // Gives the task time to reach its sleep, so that the abort meets it at a wait and not before
    // it has started.
    co_await sleep_for(5ms);
    auto start = std::chrono::steady_clock::now();
    handle.abort();
    TaskOutcome<int> outcome = co_await handle.join();
    // The bound lies well under the 10 s sleep: a join that merely waited the sleep out would
    // overstep it.
    if (std::chrono::steady_clock::now() - start > 5s) co_return ClientError::timeout("slow abort");
    co_return static_cast<int>(outcome.state());
  };
  Result<int> state = run(body());
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, static_cast<int>(TaskOutcome<int>::State::Cancelled));
}

TEST(Semaphore, GrantsPermitsFirstComeFirstServedAndTakesThemBack) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    // Takes the only permit, so all three waiters have to queue until it is released below.
    auto held = co_await semaphore->acquire_owned();
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](std::shared_ptr<Semaphore> s, int id,
                     std::shared_ptr<std::vector<int>> order) -> asio::awaitable<Result<int>> {
      // The permit lives in the frame until the coroutine ends, so the next waiter records its id
      // only after this one has slept and returned.
      auto permit = co_await s->acquire_owned();
      order->push_back(id);
      co_await sleep_for(1ms);
      co_return id;
    };
    TaskSet<int> set{executor, 3};
    for (int id = 0; id < 3; ++id) {
      set.spawn(executor, waiter(semaphore, id, order));
      co_await sleep_for(2ms);  // queue them in a known order
    }
    { auto release = std::move(held); }
    // Drains the set before counting. A waiter's permit is destroyed as its body ends, ahead of
    // its outcome, so once next() is empty the count must be back at 1.
    while (co_await set.next()) {
    }
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit leaked");
    co_return *order;
  };
  Result<std::vector<int>> order = run(body());
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
}

TEST(Semaphore, TicketsAreServedInTheOrderTheyWereTakenNotAwaited) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    // Moves the permit out of the Result into a plain local, so that the block further down can
    // release it by ending its scope.
    Permit held = std::move(*co_await semaphore->acquire_owned());
    auto order = std::make_shared<std::vector<int>>();
    auto waiter = [](PermitTicket ticket, int id,
                     std::shared_ptr<std::vector<int>> order) -> asio::awaitable<Result<int>> {
      // The waiters run on different shards and the vector has no lock. Holding the single permit
      // across the push is what keeps their writes apart.
      auto permit = co_await ticket.wait();
      order->push_back(id);
      co_await sleep_for(1ms);
      co_return id;
    };
    std::vector<PermitTicket> tickets;
    // The places are fixed here, 0 to 3, before anything waits on them.
    for (int id = 0; id < 4; ++id) tickets.push_back(semaphore->enqueue());
    { PermitTicket given_up = std::move(tickets[2]); }  // a dropped place is skipped
    TaskSet<int> set{executor, 3};
    for (int id : {3, 1, 0}) {  // waits start in reverse
      set.spawn(runtime().next_executor(), waiter(std::move(tickets[id]), id, order));
      // Lets each waiter reach its wait before the next one starts, so that the waits really begin
      // in the order 3, 1, 0.
      co_await sleep_for(2ms);
    }
    { Permit release = std::move(held); }
    while (co_await set.next()) {
    }
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit leaked");
    co_return *order;
  };
  Result<std::vector<int>> order = run(body());
  ASSERT_TRUE(order) << order.error().message();
  // The waits began as 3, 1, 0 and place 2 was given up, so serving by ticket gives 0, 1, 3,
  // whereas serving by wait would give 3, 1, 0.
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 3}));
}

TEST(TaskSet, GatedTasksStartWhenTheirPlaceComesUpAndAnAbortedOneNeverRuns) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    auto started = std::make_shared<std::vector<int>>();
    auto worker = [](PermitTicket ticket, int id,
                     std::shared_ptr<std::vector<int>> started) -> asio::awaitable<Result<int>> {
      // Recorded before the ticket is awaited, so the list shows which workers were started at
      // all, not which ones got past the wait.
      started->push_back(id);
      auto permit = co_await ticket.wait();
      if (!permit) co_return ClientError::network(permit.error());
      if (!co_await sleep_for(30s))
        co_return ClientError::cancellation("cut short");  // by the abort
      co_return id;
    };
    TaskSet<int> set{executor, 4};
    std::vector<JoinHandle<int>> handles;
    for (int id = 0; id < 4; ++id) {
      // The maker is called only when the place comes up. Until then no worker coroutine exists,
      // which is how a task aborted in the queue can end without leaving a trace in `started`.
      set.spawn_in_turn(executor, *semaphore, [=](PermitTicket ticket) {
        return worker(std::move(ticket), id, started);
      });
    }
    co_await yield_now();  // the first one's turn has come: it runs
    if (*started != std::vector<int>{0})
      co_return ClientError::network("started before their turn");
    set.abort_all();  // every one still queued ends unstarted; the running one is cut short
    std::vector<int> outcomes;
    while (auto outcome = co_await set.next())
      outcomes.push_back(static_cast<int>(outcome->state()));
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit leaked");
    // Separates the ids that started from the state numbers, since both travel back in one vector.
    started->push_back(-1);
    for (int state : outcomes) started->push_back(state);
    co_return *started;
  };
  Result<std::vector<int>> seen = run(body());
  ASSERT_TRUE(seen) << seen.error().message();
  const int cancelled = static_cast<int>(TaskOutcome<int>::State::Cancelled);
  // One start, the separator, then four Cancelled. The running worker returned an error of its own
  // after its sleep was cut, yet an aborted task counts as Cancelled, not Finished.
  EXPECT_EQ(*seen, (std::vector<int>{0, -1, cancelled, cancelled, cancelled, cancelled}));
}

TEST(TaskSet, GatedTasksRunInQueueOrderOnePermitAtATime) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    // Two permits let two workers overlap, so the test also shows that overlapping workers record
    // themselves in queue order.
    auto semaphore = Semaphore::create(2);
    auto order = std::make_shared<std::vector<int>>();
    auto worker = [](PermitTicket ticket, int id,
                     std::shared_ptr<std::vector<int>> order) -> asio::awaitable<Result<int>> {
      auto permit = co_await ticket.wait();
      if (!permit) co_return ClientError::network(permit.error());
      order->push_back(id);
      co_await sleep_for(std::chrono::milliseconds{1});
      co_return id;
    };
    TaskSet<int> set{executor, 6};
    for (int id = 0; id < 6; ++id) {
      set.spawn_in_turn(executor, *semaphore,
                        [=](PermitTicket ticket) { return worker(std::move(ticket), id, order); });
    }
    // The state is tested first, so result() is asked only of a finished task. An error returned
    // by a worker counts as a failure too.
    while (auto outcome = co_await set.next())
      if (outcome->state() != TaskOutcome<int>::State::Finished || !outcome->result())
        co_return ClientError::network("a task failed");
    if (semaphore->available_permits() != 2) co_return ClientError::network("permit leaked");
    co_return *order;
  };
  Result<std::vector<int>> order = run(body());
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(RunOn, HandOffsBetweenShardsKeepTheirOrderAndACancellationFollowsItsStart) {
  // The hand-offs below need a second shard to go to.
  ASSERT_GE(runtime().shard_count(), 2u);
  // Hand-offs made in one burst reach the other shard whole and in order; run_on's start is one
  // of them, so its task sees all that was posted before it.
  auto ordered = []() -> asio::awaitable<Result<bool>> {
    Executor here = co_await asio::this_coro::executor;
    // Picks a shard other than the one this body runs on: shard 1 if it is on shard 0, otherwise
    // shard 0.
    Executor there = here == runtime().executor(0) ? runtime().executor(1) : runtime().executor(0);
    // Filled and read on `there` alone, so the order in which the hand-offs arrive is the only
    // thing that guards it.
    auto seen = std::make_shared<std::vector<int>>();
    for (int i = 0; i < 1000; ++i) detail::post_across(there, [seen, i] { seen->push_back(i); });
    auto check = [](std::shared_ptr<std::vector<int>> seen) -> asio::awaitable<Result<bool>> {
      std::vector<int> expected(1000);
      std::iota(expected.begin(), expected.end(), 0);
      co_return *seen == expected;
    };
    co_return co_await run_on(there, check(seen));
  };
  Result<bool> in_order = run(ordered());
  ASSERT_TRUE(in_order) << in_order.error().message();
  EXPECT_TRUE(*in_order);

  // A cancellation emitted in the very handler that started the remote task still reaches it.
  auto sleeper = []() -> asio::awaitable<Result<int>> {
    if (!co_await sleep_for(30s)) co_return ClientError::cancellation("cut short");
    co_return 1;
  };
  // run() is bypassed because this part needs its own cancellation signal, bound to the coroutine.
  // The lambdas hold `ended` by reference, which works because the test blocks on its future.
  std::promise<std::optional<Result<int>>> ended;
  const auto start = std::chrono::steady_clock::now();
  asio::post(runtime().executor(0), [&ended, sleeper] {
    // The completion handler below keeps a copy of this pointer. Without it the signal would die
    // with this handler while the coroutine is still bound to its slot.
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(
        runtime().executor(0),
        detail::optional_result<int>(run_on(runtime().executor(1), sleeper())),
        asio::bind_cancellation_slot(
            signal->slot(), [&ended, signal](std::exception_ptr, std::optional<Result<int>> r) {
              // The exception pointer goes unread: if the coroutine threw, asio passes a
              // default-constructed value, here an empty optional, and the has_value() check
              // fails.
              ended.set_value(std::move(r));
            }));
    signal->emit(asio::cancellation_type::terminal);
  });
  std::optional<Result<int>> cut = ended.get_future().get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 30 s the task would sleep
  ASSERT_TRUE(cut.has_value());
  // `cut` is an optional around a Result: the line above checked that there is a Result, this one
  // that it holds an error.
  ASSERT_FALSE(*cut);
  EXPECT_EQ(cut->error().kind(), ErrorKind::Cancellation);
}

TEST(TaskSet, AMakerThatThrowsEndsItsTaskAsPanickedAndGivesItsPlaceBack) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    auto worker = [](PermitTicket ticket, int id) -> asio::awaitable<Result<int>> {
      auto permit = co_await ticket.wait();
      if (!permit) co_return ClientError::network(permit.error());
      co_return id;
    };
    TaskSet<int> set{executor, 3};
    for (int id = 0; id < 3; ++id) {
      set.spawn_in_turn(executor, *semaphore,
                        [=](PermitTicket ticket) -> asio::awaitable<Result<int>> {
                          // The maker is an ordinary function that returns worker's awaitable,
                          // with no co_return of its own, so this throws out of the call itself,
                          // before any coroutine exists. If the place were not given back, id 2
                          // could never get the only permit and the loop below would not end.
                          if (id == 1) throw std::runtime_error("no memory for this one");
                          return worker(std::move(ticket), id);
                        });
    }
    std::vector<int> states;
    while (auto outcome = co_await set.next()) states.push_back(static_cast<int>(outcome->state()));
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit leaked");
    // Sorting makes the result independent of the order of the outcomes. The expected list relies
    // on Finished having a lower number than Panicked.
    std::sort(states.begin(), states.end());
    co_return states;
  };
  Result<std::vector<int>> states = run(body());
  ASSERT_TRUE(states) << states.error().message();
  const int finished = static_cast<int>(TaskOutcome<int>::State::Finished);
  const int panicked = static_cast<int>(TaskOutcome<int>::State::Panicked);
  EXPECT_EQ(*states, (std::vector<int>{finished, finished, panicked}));
}

// What throws out of a bare handler (a library's completion, say) is lost with whatever it was
// doing: the shard carries on and says so on stderr, where the fault can be seen.
TEST(Runtime, AnExceptionOutOfAHandlerIsReportedAndTheShardRunsOn) {
  ::testing::internal::CaptureStderr();
  const Executor shard = runtime().executor(0);
  std::promise<void> ran;
  asio::post(shard, [] { throw std::length_error("field value too large"); });
  // Posted behind the throwing handler on the same shard, so it runs only if the shard survived
  // the exception.
  asio::post(shard, [&ran] { ran.set_value(); });
  const bool ran_after =
      ran.get_future().wait_for(std::chrono::seconds{10}) == std::future_status::ready;
  // Read after the wait, when the shard has moved past the throwing handler. The call also ends
  // the capture, so it comes before the checks, whichever way the wait went.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ran_after);
  EXPECT_NE(err.find("zorvane: internal error: an exception left a handler: field value too large"),
            std::string::npos)
      << err;
}

TEST(RunOn, AMakerThatThrowsOnTheOtherShardRethrowsInTheCaller) {
  auto body = []() -> asio::awaitable<Result<std::string>> {
    Executor here = co_await asio::this_coro::executor;
    Executor there = here == runtime().executor(0) ? runtime().executor(1) : runtime().executor(0);
    // The maker throws as run_on calls it on the other shard, before there is a coroutine to
    // await. The exception has to travel back and surface at this co_await.
    try {
      (void)co_await run_on(
          there, []() -> asio::awaitable<Result<int>> { throw std::runtime_error("made badly"); });
    } catch (const std::runtime_error& e) {
      co_return std::string{e.what()};
    }
    co_return ClientError::network("no exception");
  };
  Result<std::string> what = run(body());
  ASSERT_TRUE(what) << what.error().message();
  EXPECT_EQ(*what, "made badly");
}

namespace {

// Asks each shard's executor whether the current thread is its own. Gives -1 on a thread that
// belongs to no shard, such as the gtest thread.
int shard_of_this_thread() {
  for (std::size_t i = 0; i < runtime().shard_count(); ++i)
    if (detail::runs_here(runtime().executor(i))) return static_cast<int>(i);
  return -1;
}

// Gives the permit back on the caller's shard (on `executor`, where run_on has brought it),
// passed on in place or dropped.
asio::awaitable<Result<int>> give_back(Permit& permit, bool pass_on,
                                       std::chrono::microseconds after) {
  // A zero delay skips the sleep, so the permit goes back without suspending first. `permit`
  // refers to the caller's object, which must stay alive until this coroutine ends.
  if (after.count() > 0) co_await sleep_for(after);
  if (pass_on)
    permit.pass_on();
  else
    Permit drop = std::move(permit);
  // By now the permit is back on either path: `drop` dies at the end of the else branch, which is
  // a scope of its own even without braces.
  co_return shard_of_this_thread();
}

}  // namespace

TEST(TaskSet, AGatedTaskStartsOnTheShardThatGaveItsPermitBack) {
  ASSERT_GE(runtime().shard_count(), 2u);
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    const int home = shard_of_this_thread();
    Executor other = runtime().executor(home == 0 ? 1 : 0);
    auto semaphore = Semaphore::create(1);
    auto seen = std::make_shared<std::vector<int>>();
    // Task 0 passes its permit on from the other shard, task 1 drops its own back home.
    auto worker = [](PermitTicket ticket, int id, Executor hand_back_on,
                     std::shared_ptr<std::vector<int>> seen) -> asio::awaitable<Result<int>> {
      auto granted = co_await ticket.wait();
      if (!granted) co_return ClientError::network(granted.error());
      // Held in this frame, which stays alive while run_on is awaited, so give_back can work on it
      // by reference from another shard.
      Permit permit = std::move(granted).value();
      seen->push_back(shard_of_this_thread());  // one task at a time: the permit orders them
      // The last task has nobody queued behind it; its permit simply goes back as the frame ends.
      if (id == 2) co_return id;
      co_return co_await run_on(hand_back_on,
                                [&permit, id] { return give_back(permit, id == 0, 0us); });
    };
    TaskSet<int> set{executor, 3};
    for (int id = 0; id < 3; ++id) {
      Executor hand_back_on = id == 0 ? other : executor;
      set.spawn_in_turn(executor, *semaphore, [=](PermitTicket ticket) {
        return worker(std::move(ticket), id, hand_back_on, seen);
      });
    }
    while (auto outcome = co_await set.next())
      if (outcome->state() != TaskOutcome<int>::State::Finished || !outcome->result())
        co_return ClientError::network("a task failed");
    if (semaphore->available_permits() != 1) co_return ClientError::network("permit leaked");
    // Task 0 starts at home, where it was spawned with the permit free. It gives back on the other
    // shard, so task 1 starts there; task 1 gives back at home, so task 2 starts at home. With
    // home 0 that is 0, 1, 0.
    std::vector<int> expected{home, home == 0 ? 1 : 0, home};
    if (*seen != expected) co_return ClientError::network("started on the wrong shards");
    co_return *seen;
  };
  Result<std::vector<int>> seen = run(body());
  ASSERT_TRUE(seen) << seen.error().message();
}

TEST(TaskSet, AbortsRacingStartsOnOtherShardsSettleEveryTaskAndLeakNoPermit) {
  // Permits come back on every shard while the set aborts: a queued task either starts (and is cut
  // short at its wait) or ends unstarted, never both, and every place and permit goes back.
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(4);
    const int n = 400;
    auto worker = [](PermitTicket ticket, int id) -> asio::awaitable<Result<int>> {
      auto granted = co_await ticket.wait();
      if (!granted) co_return ClientError::network(granted.error());
      Permit permit = std::move(granted).value();
      Executor there = runtime().executor(static_cast<std::size_t>(id));
      // Mixes the ways a permit returns. Id 0 passes on after 200 µs, 1 drops at once, 2 passes on
      // at once, 3 drops after 200 µs.
      auto after = std::chrono::microseconds{id % 3 == 0 ? 200 : 0};
      co_return co_await run_on(
          there, [&permit, id, after] { return give_back(permit, id % 2 == 0, after); });
    };
    TaskSet<int> set{executor, n};
    for (int id = 0; id < n; ++id)
      set.spawn_in_turn(executor, *semaphore,
                        [=](PermitTicket ticket) { return worker(std::move(ticket), id); });
    // Indexed by the number of the outcome's state, so those numbers have to lie between 0 and 2.
    std::vector<int> states(3, 0);
    int collected = 0;
    while (auto outcome = co_await set.next()) {
      ++states[static_cast<int>(outcome->state())];
      // The equality makes the abort happen once, at the 100th outcome, while the other 300 tasks
      // may be queued, running or already done.
      if (++collected == n / 4) set.abort_all();
    }
    if (semaphore->available_permits() != 4) co_return ClientError::network("permit leaked");
    co_return states;
  };
  Result<std::vector<int>> states = run(body());
  ASSERT_TRUE(states) << states.error().message();
  const auto finished = static_cast<std::size_t>(TaskOutcome<int>::State::Finished);
  const auto cancelled = static_cast<std::size_t>(TaskOutcome<int>::State::Cancelled);
  // How the tasks split depends on timing, but the sum does not: a lost or doubled outcome, or a
  // panicked task, would move it away from 400.
  EXPECT_EQ((*states)[finished] + (*states)[cancelled], 400);
  EXPECT_GE((*states)[finished], 100);  // all collected before the abort
}

namespace {

// Gated workers that hold their permits until the test lets them go, spread over the shards so
// that starts, releases and limit changes cross threads.
struct HeldWorkers {
  // Guards `starts` alone; the counters are atomics.
  std::mutex mutex;
  std::vector<int> starts;
  std::atomic<int> in_flight{0};
  // The test's own idea of the limit, which each start is checked against. It is raised before the
  // semaphore's limit, and lowered only once the count in flight has come down.
  std::atomic<int> allowed{1};
  std::atomic<int> over_limit{0};
  // Workers with an id below this may end: 2 lets 0 and 1 go.
  std::atomic<int> release_below{0};

  std::size_t started() {
    std::lock_guard lock{mutex};
    return starts.size();
  }
};

asio::awaitable<Result<int>> held_worker(PermitTicket ticket, int id,
                                         std::shared_ptr<HeldWorkers> held) {
  auto permit = co_await ticket.wait();
  if (!permit) co_return ClientError::network(permit.error());
  // fetch_add returns the old count, so the 1 added makes it include this worker.
  if (held->in_flight.fetch_add(1) + 1 > held->allowed.load()) held->over_limit.fetch_add(1);
  {
    std::lock_guard lock{held->mutex};
    held->starts.push_back(id);
  }
  while (held->release_below.load() <= id) co_await sleep_for(1ms);
  // Has to come before the permit goes back, which happens as the frame ends. Otherwise a
  // successor could start while this worker was still counted and be taken for one over the limit.
  held->in_flight.fetch_sub(1);
  co_return id;
}

// Polls (bounded) until `done()`; false when it never came.
template <class Done>
asio::awaitable<bool> eventually(Done done) {
  // Up to 5000 sleeps of 1 ms, so about five seconds at the least before it gives up. The
  // condition is tested once more afterwards, so one that came true during the last sleep still
  // counts.
  for (int i = 0; i < 5000 && !done(); ++i) co_await sleep_for(1ms);
  co_return done();
}

}  // namespace

TEST(Semaphore, AChangingLimitStartsQueuedPlacesAtOnceOrHoldsThemBackInQueueOrder) {
  auto body = []() -> asio::awaitable<Result<std::vector<int>>> {
    auto executor = co_await asio::this_coro::executor;
    auto semaphore = Semaphore::create(1);
    auto held = std::make_shared<HeldWorkers>();
    TaskSet<int> set{executor, 8};
    for (int id = 0; id < 8; ++id)
      set.spawn_in_turn(runtime().next_executor(), *semaphore, [=](PermitTicket ticket) {
        return held_worker(std::move(ticket), id, held);
      });
    if (!co_await eventually([&] { return held->started() == 1; }))
      co_return ClientError::network("the first place never started");

    // Set ahead of the semaphore, because the raise may start workers at once and they compare
    // themselves with this value.
    held->allowed = 3;
    // The limit is changed from a plain thread that belongs to no shard; joining it at once means
    // the change has been made before the polling begins.
    std::thread{[&] { semaphore->set_limit(3); }}.join();
    if (!co_await eventually([&] { return held->started() == 3; }))
      co_return ClientError::network("a raise did not start the queued places");

    // Lowered under the count in flight: the two let go start nobody, the third's return does.
    std::thread{[&] { semaphore->set_limit(1); }}.join();
    // Ids 0 and 1 end, which takes the count in flight from 3 to 1. That already fills the new
    // limit of 1, so id 3 has to stay queued.
    held->release_below = 2;
    if (!co_await eventually([&] { return held->in_flight == 1; }))
      co_return ClientError::network("the first two never ended");
    // A start that must not happen cannot be polled for, so a wrong one is given some time to
    // show.
    co_await sleep_for(20ms);
    if (held->started() != 3) co_return ClientError::network("started over a lowered limit");
    held->allowed = 1;
    // Id 2 ends and nothing is left in flight, so id 3 may start, the fourth in all.
    held->release_below = 3;
    if (!co_await eventually([&] { return held->started() == 4; }))
      co_return ClientError::network("no start once under the lowered limit");

    held->allowed = 4;
    // Id 3 is still in flight, so a limit of 4 leaves room for ids 4, 5 and 6, making seven
    // starts. Id 7 waits until the release below.
    semaphore->set_limit(4);
    if (!co_await eventually([&] { return held->started() == 7; }))
      co_return ClientError::network("the second raise did not start three more");
    held->release_below = 8;
    while (auto outcome = co_await set.next())
      if (outcome->state() != TaskOutcome<int>::State::Finished || !outcome->result())
        co_return ClientError::network("a worker failed");
    if (held->over_limit != 0) co_return ClientError::network("a start exceeded the limit");
    if (semaphore->available_permits() != 4 || semaphore->limit() != 4)
      co_return ClientError::network("permits leaked or were made");
    std::lock_guard lock{held->mutex};
    co_return held->starts;
  };
  Result<std::vector<int>> starts = run(body());
  ASSERT_TRUE(starts) << starts.error().message();
  // The places granted together start on their own shards in either order: each group is the
  // head of the queue, in turn.
  std::vector<int> grouped = *starts;
  // The ranges are half-open: positions 1 and 2 came from the raise to 3, positions 4 to 6 from
  // the raise to 4. Ids 0, 3 and 7 started alone and have to be in place unsorted. The size check
  // keeps a short list from being sorted past its end.
  for (auto [from, to] : {std::pair{1, 3}, std::pair{4, 7}})
    if (static_cast<int>(grouped.size()) >= to)
      std::sort(grouped.begin() + from, grouped.begin() + to);
  EXPECT_EQ(grouped, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}))
      << ::testing::PrintToString(*starts);
}
