// The request gate and the cooldowns with real threads. No test sleeps: a waiter is known to be
// waiting through the gate's count, and the wait limit is injected instead of waiting 20 s.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "media/store_lists.h"

namespace trelm::media {
namespace {

using namespace std::chrono_literals;

void until_waiting(StoreGate& gate, std::uint64_t count) {
    while (gate.waiting() < count) std::this_thread::yield();
}

std::future<GateAnswer> acquire_later(StoreGate& gate, std::uint32_t app_id) {
    return std::async(std::launch::async, [&gate, app_id] { return store_gate_acquire(gate, app_id); });
}

TEST(StoreGate, SecondRequestWaitsThenReadsTheCache) {
    StoreGate gate;
    ASSERT_EQ(store_gate_acquire(gate, 10).kind, GateAnswer::Permit);
    auto second = acquire_later(gate, 10);
    until_waiting(gate, 1);
    store_gate_release(gate, 10);
    EXPECT_EQ(second.get().kind, GateAnswer::NoPermit);
    EXPECT_EQ(gate.waiting(), 0u);
    // The waiter did not take the app over.
    EXPECT_EQ(store_gate_acquire(gate, 10).kind, GateAnswer::Permit);
}

TEST(StoreGate, AWaiterGivesUpAtItsDeadline) {
    StoreGate gate(5ms);
    ASSERT_EQ(store_gate_acquire(gate, 10).kind, GateAnswer::Permit);
    auto answer = store_gate_acquire(gate, 10);
    EXPECT_EQ(answer.kind, GateAnswer::GateRefused);
    EXPECT_EQ(answer.reason, 0);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST(StoreGate, FourAppsAndEightWaiters) {
    StoreGate gate;
    for (std::uint32_t app = 1; app <= 3; ++app) ASSERT_EQ(store_gate_acquire(gate, app).kind, GateAnswer::Permit);
    // Eight waiters spread over three busy apps.
    std::vector<std::future<GateAnswer>> waiters;
    for (std::uint32_t i = 0; i < 8; ++i) waiters.push_back(acquire_later(gate, 1 + i % 3));
    until_waiting(gate, 8);
    auto ninth = store_gate_acquire(gate, 2);
    EXPECT_EQ(ninth.kind, GateAnswer::GateRefused);
    EXPECT_EQ(ninth.reason, 0);
    // A new app still gets a permit while fewer than four are in flight…
    EXPECT_EQ(store_gate_acquire(gate, 4).kind, GateAnswer::Permit);
    // …and a fifth is refused at once.
    auto fifth = store_gate_acquire(gate, 5);
    EXPECT_EQ(fifth.kind, GateAnswer::GateRefused);
    EXPECT_EQ(fifth.reason, 1);
    for (std::uint32_t app = 1; app <= 4; ++app) store_gate_release(gate, app);
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get().kind, GateAnswer::NoPermit);
}

TEST(StoreGate, ReleaseWakesEveryWaiterAndEachChecksItsOwnApp) {
    StoreGate gate;
    ASSERT_EQ(store_gate_acquire(gate, 1).kind, GateAnswer::Permit);
    ASSERT_EQ(store_gate_acquire(gate, 2).kind, GateAnswer::Permit);
    auto for_two = acquire_later(gate, 2);
    until_waiting(gate, 1);
    store_gate_release(gate, 1);
    // Woken by the release of app 1, the waiter of app 2 goes back to waiting.
    EXPECT_EQ(for_two.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(gate.waiting(), 1u);
    store_gate_release(gate, 2);
    EXPECT_EQ(for_two.get().kind, GateAnswer::NoPermit);
}

TEST(Cooldown, NeverMovesEarlier) {
    const app::Instant now = app::Instant(std::chrono::seconds(1'765'000'000));
    Cooldown empty;
    EXPECT_FALSE(store_gate_cooldown(empty));

    Cooldown longer_first;
    store_gate_set_cooldown(longer_first, 60s, now);
    store_gate_set_cooldown(longer_first, 20s, now + 1s);
    EXPECT_EQ(store_gate_cooldown(longer_first), now + 60s);

    Cooldown shorter_first;
    store_gate_set_cooldown(shorter_first, 20s, now);
    store_gate_set_cooldown(shorter_first, 60s, now);
    EXPECT_EQ(store_gate_cooldown(shorter_first), now + 60s);

    // An end that has passed no longer counts.
    Cooldown passed;
    store_gate_set_cooldown(passed, 0s, now);
    EXPECT_FALSE(store_gate_cooldown(passed));
}

}  // namespace
}  // namespace trelm::media
