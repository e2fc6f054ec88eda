// The update feed, `latest.json`: {"version", "notes"?, "published"?, "targets": {NAME: {"url",
// "signature"}}}, other keys ignored. The whole document is checked before anything is decided,
// so a broken entry for another machine is as unreadable as one for ours.
#include "app/text.h"
#include "app/time.h"
#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

using app::Json;

// Invalid UTF-8 is refused before the JSON parser sees it, so a body that is not text ends as an
// empty optional, just like a parse failure or a body the capped parser rejects.
std::optional<Json> parse_document(std::string_view body) {
    if (!app::is_valid_utf8(body)) return std::nullopt;
    return app::parse_json_capped(body);
}

// Text or null or absent; anything else is unreadable.
Result<std::optional<std::string>, UpdateFailure> optional_text(const Json& document, const char* key) {
    auto found = document.find(key);
    // A key present with null reads the same as a missing key, so {"notes": null} gives no notes
    // rather than a failure.
    if (found == document.end() || found->is_null()) return std::optional<std::string>();
    if (!found->is_string()) return fail(UpdateFailure::UnreadableFeed);
    return std::optional<std::string>(found->get<std::string>());
}

// Whole seconds in UTC; null outside the years the program writes.
Result<std::optional<std::string>, UpdateFailure> release_date(const std::optional<std::string>& published) {
    if (!published) return std::optional<std::string>();
    // A published value that does not parse fails the whole feed, while one that parses but
    // formats outside the accepted range yields no date.
    auto instant = app::parse_rfc3339_precise(*published);
    if (!instant) return fail(UpdateFailure::UnreadableFeed);
    return app::format_rfc3339_seconds_checked(instant->seconds);
}

}  // namespace

std::vector<std::string> feed_targets(std::string_view machine) {
    // Only these two machine names map to targets; any other name gives an empty list, which
    // read_feed turns into Unsupported only once a newer version is known.
    if (machine != "x86_64" && machine != "aarch64") return {};
    std::string base = "linux-" + std::string(machine);
    // The Debian target is listed first so it wins when both are present; for "x86_64" the list is
    // {"linux-x86_64-deb", "linux-x86_64"}.
    return {base + "-deb", base};
}

Result<FeedAnswer, UpdateFailure> read_feed(std::string_view body, const SemVer& current, std::string_view machine) {
    auto document = parse_document(body);
    if (!document || !document->is_object()) return fail(UpdateFailure::UnreadableFeed);
    auto version_field = document->find("version");
    if (version_field == document->end() || !version_field->is_string()) return fail(UpdateFailure::UnreadableFeed);
    std::string version = version_field->get<std::string>();
    auto parsed = parse_semver(version);
    if (!parsed) return fail(UpdateFailure::UnreadableFeed);
    auto notes = TRY(optional_text(*document, "notes"));
    auto published = TRY(optional_text(*document, "published"));
    auto date = TRY(release_date(published));
    auto targets = document->find("targets");
    if (targets == document->end() || !targets->is_object()) return fail(UpdateFailure::UnreadableFeed);
    // Every target is checked, not just ours, and before the version comparison, so a malformed
    // entry fails even a feed whose version is not newer.
    for (const auto& [name, entry] : targets->items()) {
        if (!entry.is_object()) return fail(UpdateFailure::UnreadableFeed);
        auto url = entry.find("url");
        auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string())
            return fail(UpdateFailure::UnreadableFeed);
    }

    // An equal or older version answers with no release, before the machine is even considered.
    if (compare_semver(*parsed, current) <= 0) return FeedAnswer{};

    auto names = feed_targets(machine);
    if (names.empty()) return fail(UpdateFailure::Unsupported);
    const Json* entry = nullptr;
    for (const std::string& name : names) {
        auto found = targets->find(name);
        if (found != targets->end()) {
            entry = &*found;
            break;
        }
    }
    if (!entry) return fail(UpdateFailure::NoTarget);
    Release release;
    release.version = std::move(version);
    release.date = std::move(date);
    // Notes made only of white space are dropped, leaving release.notes empty.
    if (notes && !app::trim_white_space(*notes).empty()) release.notes = std::move(notes);
    // These reads cannot throw: the loop above proved that both keys are strings.
    release.url = (*entry)["url"].get<std::string>();
    release.signature = (*entry)["signature"].get<std::string>();
    // A download address that does not parse as a URL makes the feed unreadable; comparing its
    // origin with the feed's is left to the caller.
    if (!url_origin(release.url)) return fail(UpdateFailure::UnreadableFeed);
    return FeedAnswer{std::move(release)};
}

std::optional<Origin> url_origin(std::string_view url) {
    auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    Origin origin{std::move(parsed->scheme), std::move(parsed->host), parsed->port};
    if (!origin.port) {
        if (origin.scheme == "https" || origin.scheme == "wss") origin.port = 443;
        else if (origin.scheme == "http" || origin.scheme == "ws") origin.port = 80;
        else if (origin.scheme == "ftp") origin.port = 21;
    }
    return origin;
}

bool same_origin(const Origin& a, const Origin& b) {
    // Ports are optionals, so two origins that both lack a port compare equal.
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace trelm::app_update
