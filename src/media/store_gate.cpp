// The request gate of each store-list kind, the two cooldowns, the reviews' view of the Steam
// hold-back, and the reading of a refused answer's Retry-After. A gate's or cooldown's mutex is
// held only inside these functions and never with another lock; a permit is the app id's
// presence in the set, not a held lock.
#include <algorithm>
#include <charconv>

#include "media/store_lists.h"
#include "steam/steam.h"

namespace trelm::media {

GateAnswer store_gate_acquire(StoreGate& gate, std::uint32_t app_id) {
    std::unique_lock lock(gate.mutex_);
    if (gate.in_flight_apps_.count(app_id)) {
        if (gate.waiters_ >= gate_waiters) return {GateAnswer::GateRefused, 0};
        ++gate.waiters_;
        const auto deadline = std::chrono::steady_clock::now() + gate.wait_limit_;
        // Every release wakes every waiter; each looks at its own app and its own deadline.
        while (gate.in_flight_apps_.count(app_id)) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                --gate.waiters_;
                return {GateAnswer::GateRefused, 0};
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            gate.left_.wait_for(lock, left);
        }
        --gate.waiters_;
        return {GateAnswer::NoPermit, 0};
    }
    if (gate.in_flight_apps_.size() >= gate_apps_in_flight) return {GateAnswer::GateRefused, 1};
    gate.in_flight_apps_.insert(app_id);
    return {GateAnswer::Permit, 0};
}

void store_gate_release(StoreGate& gate, std::uint32_t app_id) {
    {
        std::lock_guard lock(gate.mutex_);
        gate.in_flight_apps_.erase(app_id);
    }
    gate.left_.notify_all();
}

std::optional<app::Instant> store_gate_cooldown(Cooldown& cooldown) {
    std::lock_guard lock(cooldown.mutex_);
    // An end that has passed stays in place and simply no longer counts.
    if (cooldown.end_ && cooldown.end_->steady > std::chrono::steady_clock::now()) return cooldown.end_->utc;
    return std::nullopt;
}

void store_gate_set_cooldown(Cooldown& cooldown, std::chrono::nanoseconds duration, app::Instant utc_now) {
    std::lock_guard lock(cooldown.mutex_);
    auto steady_end = std::chrono::steady_clock::now() + duration;
    if (!cooldown.end_ || cooldown.end_->steady < steady_end)
        cooldown.end_ = Cooldown::End{steady_end, utc_now + std::chrono::duration_cast<std::chrono::microseconds>(duration)};
}

std::optional<app::Instant> effective_retry_after(const store::SharedStore& store, Cooldown& cooldown,
                                                  const app::Clock& clock) {
    std::optional<app::Instant> hold_back;
    {
        auto lock = store::lock_store(store);
        if (lock.ok()) {
            auto stored = steam::read_retry_after(lock->connection());
            if (stored.ok() && stored.value()) {
                auto now = clock.now();
                if (steam::hold_back_active_at(*stored.value(), now)) hold_back = app::parse_rfc3339(*stored.value());
            }
        }
    }
    auto cooled = store_gate_cooldown(cooldown);
    if (hold_back && cooled) return std::max(*hold_back, *cooled);
    return hold_back ? hold_back : cooled;
}

void handle_rate_limited(const store::SharedStore& store, Cooldown& reviews_cooldown,
                         const std::optional<std::string>& header, const app::Clock& clock) {
    if (!steam::record_retry_after(store, header, clock).ok())
        store_gate_set_cooldown(reviews_cooldown, std::chrono::seconds(60), clock.now());
}

std::uint64_t retry_after_seconds(const std::map<std::string, std::string>& headers) {
    constexpr std::uint64_t shortest = 60;
    constexpr std::uint64_t longest = 300;
    auto found = headers.find("retry-after");
    if (found == headers.end() || found->second.empty()) return shortest;
    std::string_view value = found->second;
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return shortest;
    if (value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return shortest;
    for (char c : value)
        if (c < '0' || c > '9') return shortest;
    std::uint64_t seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (error != std::errc() || end != value.data() + value.size()) return shortest;
    return std::clamp(seconds, shortest, longest);
}

}  // namespace trelm::media
