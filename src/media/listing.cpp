// What the three store lists share: list file names, file times, the seven messages of each
// source, the common keys of the views and their staleness, and the one flow every refresh runs.
// The flow holds its gate permit from the gate to its answer, and releases it on every path.
#include <charconv>

#include "media/listing_flow.h"

namespace trelm::media {

// The seven messages of each kind are used by position in run_listing_flow: 0 for a cooldown,
// Retry-After or active hold-back, 1 for a rate limit, 2 for a network failure, 3 for an invalid
// answer, 4 plus the gate's refusal reason for a gate refusal, and 6 for app id 0.
const ListingMessages screenshots_messages = {
    "Les captures ne peuvent pas être demandées à Steam pour le moment.",
    "Steam limite les demandes de captures pour le moment. Réessayez plus tard.",
    "Trelm n’a pas pu joindre Steam pour les captures. Vérifiez votre connexion, puis réessayez.",
    "La réponse de Steam pour les captures est inattendue. Réessayez plus tard.",
    "Les captures de ce jeu sont déjà en cours de lecture. Réessayez dans un instant.",
    "Trop de fiches demandent leurs captures en même temps. Réessayez dans un instant.",
    "Ce jeu n’a pas d’identifiant Steam : Trelm ne peut pas demander ses captures.",
};

const ListingMessages details_messages = {
    "La description ne peut pas être demandée à Steam pour le moment.",
    "Steam limite les demandes pour le moment. Réessayez plus tard.",
    "Trelm n’a pas pu joindre Steam pour la description. Vérifiez votre connexion, puis réessayez.",
    "La réponse de Steam pour la description est inattendue. Réessayez plus tard.",
    "La description de ce jeu est déjà en cours de lecture. Réessayez dans un instant.",
    "Trop de fiches demandent leur description en même temps. Réessayez dans un instant.",
    "Ce jeu n’a pas d’identifiant Steam : Trelm ne peut pas demander sa description.",
};

const ListingMessages reviews_messages = {
    "Les avis ne peuvent pas être demandés à Steam pour le moment.",
    "Steam limite les demandes pour le moment. Réessayez plus tard.",
    "Trelm n’a pas pu joindre Steam pour les avis. Vérifiez votre connexion, puis réessayez.",
    "La réponse de Steam pour les avis est inattendue. Réessayez plus tard.",
    "Les avis de ce jeu sont déjà en cours de lecture. Réessayez dans un instant.",
    "Trop de fiches demandent leurs avis en même temps. Réessayez dans un instant.",
    "Ce jeu n’a pas d’identifiant Steam : Trelm ne peut pas demander ses avis.",
};

// None without a media folder or when the read fails for any reason, including a file over
// list_size_limit. The inner block ends the guard before the result is built, so both locks are
// held only while the file is read.
std::optional<ListingBytes> read_listing(MediaShared& shared, std::uint32_t app_id, ListingKind kind) {
    if (!shared.media_dir) return std::nullopt;
    std::string bytes;
    FileTicks written;
    {
        CacheFolderGuard guard(shared);
        auto read = platform::cache::read_regular_file(*shared.media_dir / list_file_name(app_id, kind), list_size_limit);
        if (!read.ok()) return std::nullopt;
        bytes = std::move(read.value().bytes);
        written = read.value().stat.write_time;
    }
    return ListingBytes{std::move(bytes), written};
}

// Does nothing with an oversized body, with no media folder, or without the folder lock. A failed
// write is ignored. Counting the file as a List of this kind lets write_counted update that kind's
// list-file counter.
void write_listing(MediaShared& shared, std::uint32_t app_id, ListingKind kind, std::string_view bytes) {
    if (bytes.size() > list_size_limit || !shared.media_dir) return;
    CacheFolderGuard guard(shared);
    if (!guard.has_folder_lock()) return;
    CountedFile file{CountedFile::Class::List, kind};
    (void)write_counted(guard, shared, *shared.media_dir / list_file_name(app_id, kind), bytes, file);
}

// 24 bytes hold any 64-bit value, which has at most 20 digits, so the panic marks a broken
// invariant rather than a possible input.
std::string decimal_text(std::uint64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    if (ec != std::errc()) trelm_panic("nombre illisible");
    return std::string(digits, end);
}

// The order of the tests decides the outcome. A 503 is a refusal before the 5xx test can make it
// Network. With RawHeader a 403 is not a refusal and falls through to Invalid. A 200 whose body is
// over the limit is Invalid even if the transfer also broke.
StoreAnswer get_store_answer(platform::HttpClient& agent, const platform::HttpRequest& request, RefusalRule rule) {
    using Kind = ListingOutcome<StoredDetails>;  // the kinds are the same for every list
    StoreAnswer answer;
    auto got = agent.get(request);
    if (!got.ok()) {
        answer.ended = Kind::Network;
        return answer;
    }
    auto& response = got.value();
    long status = response.status;
    // Refusals keep their delay in one of two forms: StoreBackOff keeps a clamped number of
    // seconds, and RawHeader keeps the header text as it came.
    bool refused = status == 429 || status == 503 || (status == 403 && rule == RefusalRule::StoreBackOff);
    if (refused) {
        answer.ended = Kind::RateLimited;
        if (rule == RefusalRule::StoreBackOff) {
            answer.back_off_seconds = retry_after_seconds(response.headers);
        } else if (auto header = response.header("retry-after")) {
            answer.retry_after = *header;
        }
    } else if (status >= 500 && status <= 599) {
        answer.ended = Kind::Network;
    } else if (status != 200 || response.body_over_limit) {
        answer.ended = Kind::Invalid;
    } else if (response.body_failure) {
        answer.ended = Kind::Network;
    } else {
        answer.body = std::move(response.body);
    }
    return answer;
}

// Values outside the three enumerators leave the switch and reach the panic.
std::string_view list_outcome_text(ListOutcome outcome) {
    switch (outcome) {
    case ListOutcome::Ok:
        return "ok";
    case ListOutcome::None:
        return "none";
    case ListOutcome::Unusable:
        return "unusable";
    }
    trelm_panic("issue de liste inconnue");
}

// "unusable" is accepted only when the caller allows it. A non-string or any other text gives
// none.
std::optional<ListOutcome> parse_list_outcome(const nlohmann::json& value, bool unusable_allowed) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "ok") return ListOutcome::Ok;
    if (text == "none") return ListOutcome::None;
    if (text == "unusable" && unusable_allowed) return ListOutcome::Unusable;
    return std::nullopt;
}

// Unix microseconds and 100-ns ticks since 1601 are 11,644,473,600 s apart.
constexpr std::int64_t epoch_gap_ticks = 116444736000000000;

// The seconds are rounded toward the past, so the sub-second part is never negative. For example,
// micros = -1 gives seconds = -1 and 999,999 µs, which is 999,999,000 ns.
FileTicks ticks_from_instant(app::Instant instant) {
    auto micros = instant.time_since_epoch().count();
    auto seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
    return platform::cache::file_time_from(seconds, (micros - seconds * 1'000'000) * 1000);
}

// For example, since_unix = -5 ticks gives micros = -((5 + 9) / 10) = -1. Plain division would
// give 0, a later instant.
app::Instant instant_from_ticks(FileTicks ticks) {
    std::int64_t since_unix = ticks - epoch_gap_ticks;
    // Round toward the past, so the whole-second text never names a later second.
    std::int64_t micros = since_unix >= 0 ? since_unix / 10 : -((-since_unix + 9) / 10);
    return app::Instant(std::chrono::microseconds(micros));
}

// With short_span (86,400 s) the limit is 864,000,000,000 ticks, and an age of exactly that is
// already stale. A negative age, from a fetch time ahead of now, also counts as stale.
bool listing_stale(FileTicks fetched, FileTicks now, std::chrono::seconds span) {
    std::int64_t age = now - fetched;
    return age < 0 || age >= span.count() * 10'000'000;
}

app::Json time_or_null(const std::optional<app::Instant>& instant) {
    if (!instant) return nullptr;
    return app::format_rfc3339_seconds(*instant);
}

// With a fetch time, needsRefresh follows stale. Without one it is always true, and stale stays
// whatever the caller passed. retryAfter and message start as null for the caller to fill.
void add_common_keys(app::Json& view, std::optional<FileTicks> fetched, bool stale) {
    view["fetchedAt"] = fetched ? app::Json(app::format_rfc3339_seconds(instant_from_ticks(*fetched))) : app::Json(nullptr);
    view["stale"] = stale;
    view["needsRefresh"] = fetched ? stale : true;
    view["retryAfter"] = nullptr;
    view["message"] = nullptr;
}

// Only an unloaded view becomes an error. A view with data keeps its kind and only gains the
// message.
void set_state_message(app::Json& view, std::string_view message) {
    view["message"] = std::string(message);
    if (view["kind"] == "unloaded") view["kind"] = "error";
}

namespace {

app::Json with_message(app::Json view, const ListingMessages& messages, int index) {
    set_state_message(view, messages[index]);
    return view;
}

}  // namespace

// App id 0 fails before anything is read. A fresh view is returned without touching the gate
// unless forced. A view already carrying retryAfter returns message 0 without taking a permit.
app::CommandResult<app::Json> run_listing_flow(const ListingFlow& flow, std::uint32_t app_id, bool force) {
    const ListingMessages& messages = *flow.messages;
    if (app_id == 0) return fail(app::CommandError{app::ErrorKind::InvalidAppId, std::string(messages[6])});
    app::Json view = flow.load();
    if (!force && !view["needsRefresh"].get<bool>()) return view;
    if (!view["retryAfter"].is_null()) return with_message(std::move(view), messages, 0);

    // The refusal reason offsets into the messages: reason 0 picks message 4 and reason 1 picks
    // message 5. NoPermit returns a freshly loaded view with no message.
    GateAnswer admitted = store_gate_acquire(*flow.gate, app_id);
    if (admitted.kind == GateAnswer::GateRefused)
        return fail(app::CommandError{app::ErrorKind::SyncInProgress, std::string(messages[4 + admitted.reason])});
    if (admitted.kind == GateAnswer::NoPermit) return flow.load();

    // The destructor releases the permit on every return below, so no outcome can leave the app id
    // held in the gate.
    struct Release {
        StoreGate& gate;
        std::uint32_t app_id;
        ~Release() { store_gate_release(gate, app_id); }
    } release{*flow.gate, app_id};

    // The cooldown is checked again while holding the permit, because the view tested above was
    // loaded before the gate.
    if (store_gate_cooldown(*flow.cooldown)) return with_message(flow.load(), messages, 0);
    // Only set for reviews. Store flows leave it empty and skip the switch.
    if (flow.hold_back) {
        switch (flow.hold_back()) {
        case HoldBack::Clear:
            break;
        case HoldBack::Active:
            return with_message(flow.load(), messages, 0);
        case HoldBack::StoreUnreadable: {
            app::Json reloaded = flow.load();
            set_state_message(reloaded, flow.store_unreadable_message);
            return reloaded;
        }
        }
    }

    // A fetched list is written before the view is built, and a failed write still returns the
    // fresh view. build does not fill retryAfter, so it is taken from the kind here.
    FlowOutcome outcome = flow.fetch();
    switch (outcome.kind) {
    case FlowOutcome::Fetched: {
        write_listing(*flow.shared, app_id, flow.kind, outcome.bytes);
        FileTicks now = ticks_from_instant(flow.clock->now());
        app::Json fresh = outcome.build(now);
        fresh["retryAfter"] = time_or_null(flow.retry_after());
        return fresh;
    }
    case FlowOutcome::RateLimited:
        // For the store kinds this moves the shared store cooldown to now plus the answer's
        // back-off seconds.
        flow.rate_limited(outcome);
        return with_message(flow.load(), messages, 1);
    case FlowOutcome::Network:
        // A refresh within the next 20 s stops at the cooldown check and gets message 0 instead of
        // trying the network again.
        store_gate_set_cooldown(*flow.cooldown, std::chrono::seconds(20), flow.clock->now());
        return with_message(flow.load(), messages, 2);
    // An invalid answer sets no cooldown, so the next refresh fetches again at once.
    case FlowOutcome::Invalid:
        return with_message(flow.load(), messages, 3);
    }
    // Reached only by a kind outside the four enumerators.
    trelm_panic("issue de lecture inconnue");
}

}  // namespace trelm::media
