// The one Steam Web API hold-back, kept in the single row of steam_request_state so that it
// outlives a restart and binds every account. Each operation takes the store for one statement;
// the end only ever moves later, because the comparison and the write are one statement.
#include <charconv>

#include "steam/steam.h"

namespace trelm::steam {
namespace {

// Tabs and visible ASCII only; anything else means the header is treated as absent.
bool visible_header(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

bool all_digits(std::string_view value) {
    if (value.empty()) return false;
    for (char c : value)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

app::CommandResult<std::optional<std::string>> read_retry_after(store::Connection& connection) {
    auto query = TRY(store::or_storage(connection.cached("SELECT retry_after FROM steam_request_state WHERE id=1")));
    if (!TRY(store::or_storage(query.step()))) return fail(store::storage_failure("état des demandes Steam absent"));
    return store::or_storage(query.optional_text(0));
}

bool hold_back_active_at(std::string_view stored, app::Instant now) {
    auto end = app::parse_rfc3339(stored);
    if (!end) return false;
    return now < *end && *end <= now + hold_back_window;
}

app::Instant hold_back_end(const std::optional<std::string>& header, app::Instant now) {
    const app::Instant cap = now + hold_back_window;
    app::Instant candidate = now + default_hold_back;
    if (header && visible_header(*header)) {
        if (all_digits(*header)) {
            std::int64_t seconds = 0;
            auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), seconds);
            // Overflow, or more seconds than a time span holds: as far as the cap allows.
            if (error != std::errc() || end != header->data() + header->size() ||
                seconds > 9223372036854775 || seconds > std::chrono::duration_cast<std::chrono::seconds>(cap - now).count() + 1)
                candidate = cap;
            else
                candidate = now + std::chrono::seconds(seconds);
        } else if (auto date = app::parse_rfc2822(*header)) {
            candidate = *date;
        }
    }
    return std::min(candidate, cap);
}

SteamResult<Unit> retry_after_active(const store::SharedStore& store, const app::Clock& clock) {
    std::optional<std::string> stored;
    {
        auto lock = store::lock_store(store);
        if (!lock.ok()) return fail(SteamFailure::Unavailable);
        auto read = read_retry_after(lock->connection());
        if (!read.ok()) return fail(SteamFailure::Unavailable);
        stored = std::move(read).value();
    }
    if (!stored) return Unit{};
    if (hold_back_active_at(*stored, clock.now())) return fail(SteamFailure::RateLimited);
    return Unit{};
}

SteamResult<Unit> record_retry_after(const store::SharedStore& store, const std::optional<std::string>& header,
                                     const app::Clock& clock) {
    std::string end = app::format_rfc3339_millis(hold_back_end(header, clock.now()));
    auto lock = store::lock_store(store);
    if (!lock.ok()) return fail(SteamFailure::Unavailable);
    auto written = [&]() -> app::CommandResult<Unit> {
        auto update = TRY(store::or_storage(lock->connection().cached(
            "UPDATE steam_request_state SET retry_after=CASE WHEN retry_after IS NULL OR "
            "julianday(retry_after) < julianday(?1) THEN ?1 ELSE retry_after END WHERE id=1")));
        TRY(store::or_storage(update.bind(1, std::string_view(end))));
        TRY(store::or_storage(update.run()));
        return Unit{};
    }();
    if (!written.ok()) return fail(SteamFailure::Unavailable);
    return Unit{};
}

}  // namespace trelm::steam
