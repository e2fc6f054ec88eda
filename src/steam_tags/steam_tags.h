// Dynamic Steam collections turned into members: the two keyless Steam Web API requests for store
// tags and the tag catalog (client), the per-account tag caches with their claims (service), and
// the evaluation that refreshes them and writes every dynamic collection's result (evaluation).
// Lock order: `evaluation_lock`, then `tag_request_lock`, then the store. Only the first two stay
// held while a request is in flight; the store never is, nor during a read of the Steam files.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/command_error.h"
#include "app/strict_json.h"
#include "app/time.h"
#include "collections/appinfo.h"
#include "collections/collections.h"
#include "platform/http/http.h"
#include "steam/steam.h"
#include "store/store.h"

namespace trelm::app {
class CommandTable;
}

namespace trelm::steam_tags {

using app::CommandResult;
using collections::TagCatalog;

// ---------------------------------------------------------------------------------------------
// The requests
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view items_path = "/IStoreBrowseService/GetItems/v1/";
inline constexpr std::string_view tag_list_path = "/IStoreService/GetTagList/v1/";
inline constexpr std::size_t tag_body_limit = 4u * 1024 * 1024;
inline constexpr std::size_t items_per_request = 50;
inline constexpr std::size_t tags_per_game = 20;
inline constexpr std::size_t catalog_limit = 10'000;
inline constexpr std::size_t tag_name_limit = 200;  // scalar values, after trimming

// What a tag request failed with. `sent` is false when nothing went out: the hold-back was
// active or unreadable, or the arguments were refused.
struct TagRequestFailure {
    steam::SteamFailure failure = steam::SteamFailure::ResponseInvalid;
    bool sent = false;
    bool operator==(const TagRequestFailure&) const = default;
};

template <typename T>
using TagResult = Result<T, TagRequestFailure>;

// Built once per evaluation, with an HTTP client of its own.
// An answer trickling in a few bytes at a time would keep the evaluation's locks, and every
// evaluation or refresh waiting on them, held for as long as it lasts.
inline constexpr std::chrono::milliseconds tag_answer_limit{60000};

struct TagClient {
    std::string items_url;
    std::string tag_list_url;
    std::shared_ptr<platform::HttpClient> agent;
    std::shared_ptr<const app::Clock> clock;
    // The whole of one answer, on top of the layer's connect and stall limits; tests shorten it.
    std::chrono::milliseconds answer_limit = tag_answer_limit;

    // `base` is the Steam Web API address without a final slash.
    static TagClient for_base(std::string_view base, std::shared_ptr<const app::Clock> clock);
};

// Every requested app id, ascending, to its tag ids (ascending, possibly none) or no answer.
using StoreTagAnswers = std::map<std::uint32_t, std::optional<std::vector<std::uint32_t>>>;

// The hold-back test, one GET without key or user agent, the status table.
TagResult<std::string> steam_tags_get(platform::HttpClient& agent, const store::SharedStore& store,
                                      const app::Clock& clock, const std::string& url,
                                      std::vector<std::pair<std::string, std::string>> query,
                                      std::chrono::milliseconds answer_limit = tag_answer_limit);
TagResult<StoreTagAnswers> fetch_store_tags(const TagClient& client, const store::SharedStore& store,
                                            std::span<const std::uint32_t> app_ids);
TagResult<TagCatalog> fetch_tag_catalog(const TagClient& client, const store::SharedStore& store);

// The compact `input_json` of one GetItems request, ids in the order given.
std::string store_items_input_json(std::span<const std::uint32_t> app_ids);
// The strict readings of the two answer bodies (ResponseInvalid, sent, when refused).
TagResult<StoreTagAnswers> read_store_items_answer(std::string_view body, std::span<const std::uint32_t> app_ids);
TagResult<TagCatalog> read_tag_catalog_answer(std::string_view body);
// The `tags` array of one item, or nothing when refused.
std::optional<std::vector<std::uint32_t>> read_store_item_tags(const app::JsonValue& tags);

// ---------------------------------------------------------------------------------------------
// The caches (every operation on a connection starts with the account guard)
// ---------------------------------------------------------------------------------------------

inline constexpr std::int64_t game_tags_fresh_seconds = 604'800;   // 7 days
inline constexpr std::int64_t catalog_fresh_seconds = 2'592'000;   // 30 days
inline constexpr std::int64_t failure_hold_seconds = 300;

namespace messages {
inline constexpr std::string_view tags_superseded =
    "Trelm n’a pas pu enregistrer les tags : une autre lecture a commencé, ou la réponse de Steam n’est "
    "pas utilisable. Réessayez.";
inline constexpr std::string_view invalid_game_list = "La liste des jeux est invalide.";
inline constexpr std::string_view game_not_in_account = "Ce jeu n’est pas disponible dans ce compte.";
inline constexpr std::string_view folder_changed =
    "Le dossier Steam choisi a changé pendant l’évaluation des collections dynamiques. Actualisez de "
    "nouveau les collections Steam.";
inline constexpr std::string_view evaluation_failed =
    "L’évaluation des collections dynamiques Steam a échoué. Réessayez.";
}  // namespace messages

struct GameTagRow {
    std::optional<std::vector<std::uint32_t>> tags;
    std::optional<std::string> observed_at;
    std::optional<std::string> attempted_at;
    std::optional<std::string> error_kind;
};
using GameTagRows = std::map<std::uint32_t, GameTagRow>;

struct TagCatalogRow {
    std::optional<TagCatalog> catalog;
    std::optional<std::string> observed_at;
    std::optional<std::string> attempted_at;
    std::optional<std::string> error_kind;
};

struct GameTagClaim {
    std::int64_t account_generation = 0;
    std::int64_t account_id = 0;
    std::map<std::uint32_t, std::int64_t> request_seqs;  // the claimed ids, ascending
};

struct CatalogClaim {
    std::int64_t account_generation = 0;
    std::int64_t account_id = 0;
    std::int64_t request_seq = 0;
};

// The answers of a request, or the error kind text of its failure.
using GameTagOutcome = std::variant<StoreTagAnswers, std::string>;
using CatalogOutcome = std::variant<TagCatalog, std::string>;

// "limitation", "delai", "reseau", "indisponible" or "reponse_invalide".
std::string_view stored_error_kind(steam::SteamFailure failure);
inline constexpr std::string_view individual_error_kind = "individuel";

app::CommandError tags_superseded_error();
app::CommandError json_storage_error(std::string_view detail);

// Process-wide; taken before the store, around each batch and the catalog refresh.
std::mutex& tag_request_lock();

CommandResult<std::int64_t> read_account_generation(store::Connection& connection);
CommandResult<Unit> tag_claim_guard(store::Connection& connection, const std::string& expected_steam_id,
                                    std::int64_t account_generation);
CommandResult<Unit> game_visible_in_account(store::Connection& connection, std::int64_t account_id,
                                            std::uint32_t app_id);

// The visible games among `app_ids`, each with its row (every field none when it has no row).
CommandResult<GameTagRows> read_game_tag_rows(store::Connection& connection, const std::string& expected_steam_id,
                                              std::span<const std::uint32_t> app_ids);
bool game_tags_due(const GameTagRow& row, app::Instant now, bool manual);
// The ids of the rows that are due, ascending.
std::vector<std::uint32_t> next_due_tag_game(const GameTagRows& rows, app::Instant now, bool manual);
CommandResult<GameTagClaim> claim_game_tags(store::Connection& connection, const std::string& expected_steam_id,
                                            std::span<const std::uint32_t> app_ids);
CommandResult<Unit> store_game_tags(store::Connection& connection, const std::string& expected_steam_id,
                                    const GameTagClaim& claim, const GameTagOutcome& outcome, std::string_view now);

CommandResult<TagCatalogRow> read_tag_catalog_row(store::Connection& connection,
                                                  const std::string& expected_steam_id);
bool tag_catalog_due(const TagCatalogRow& row, app::Instant now, bool manual);
CommandResult<CatalogClaim> claim_tag_catalog(store::Connection& connection, const std::string& expected_steam_id);
CommandResult<std::int64_t> read_tag_catalog_seq(store::Connection& connection, std::int64_t account_id);
// These two take the store themselves.
CommandResult<Unit> store_tag_catalog(const store::SharedStore& store, const std::string& expected_steam_id,
                                      const CatalogClaim& claim, const CatalogOutcome& outcome, std::string_view now);
CommandResult<TagCatalogRow> reread_tag_catalog(const store::SharedStore& store, const std::string& expected_steam_id,
                                                std::int64_t account_generation);

// ---------------------------------------------------------------------------------------------
// The tag refresh and the evaluation
// ---------------------------------------------------------------------------------------------

inline constexpr std::size_t games_per_evaluation = 500;

// `trelm::steam_tags::TagService`, registered by the setup hook: where the requests go, the
// clock, where the Steam folder is looked for, and a moment tests act in (after the tag
// refresh, before the write transaction).
struct TagService {
    std::string web_api_base = std::string(steam::shipped_steam_web_api);
    std::shared_ptr<const app::Clock> clock = app::system_clock();
    collections::AppInfoReading appinfo;
    std::function<void()> before_write;
};

// The service of the shell's endpoints (`steamWebApi`), or of the shipped host.
std::shared_ptr<TagService> make_tag_service(const std::map<std::string, std::string>& endpoints);

// What the tag refresh is given by its evaluation.
struct TagRefreshInputs {
    const store::SharedStore& store;
    const std::string& expected_steam_id;
    std::int64_t account_generation = 0;
    app::Instant now;
    std::string now_text;
    bool manual = false;
    const TagClient& client;
};

// The rows of `app_ids` (ascending, no 0, no repeat) after asking Steam for the due ones.
CommandResult<GameTagRows> refresh_game_tags(const TagRefreshInputs& inputs, std::span<const std::uint32_t> app_ids);
// Only an account change is answered; every other failure is dropped.
CommandResult<Unit> refresh_tag_catalog(const TagRefreshInputs& inputs);

// Where one visible game's tags come from.
enum class TagSource : std::uint8_t { None, Local, Cached };

struct GameTagView {
    TagSource source = TagSource::None;
    std::span<const std::uint32_t> tags;  // ascending
    bool old = false;                     // cached tags with an error, no readable stamp, or 7 days old
};

struct EvaluatedCollection {
    std::int64_t collection_id = 0;
    std::vector<std::uint32_t> members;    // ascending, distinct
    std::vector<std::uint32_t> undecided;  // ascending
    bool stale = false;
};

// The membership rule over the visible games (ascending) and their tag views, built once for
// every rule of an evaluation.
class MembershipIndex {
public:
    MembershipIndex(std::span<const std::uint32_t> visible, std::vector<GameTagView> views,
                    std::span<const collections::TagFilter> rules);
    // `added` and `removed` in any order, repeats allowed.
    EvaluatedCollection evaluate(std::int64_t collection_id, const collections::TagFilter& filter,
                                 std::span<const std::uint32_t> added, std::span<const std::uint32_t> removed) const;

private:
    std::span<const std::uint32_t> visible_;
    std::vector<GameTagView> views_;
    std::vector<std::size_t> described_;  // positions of the games that are not local, ascending
    std::map<std::uint32_t, std::vector<std::size_t>> postings_;  // rule tag -> positions, ascending
};

struct EvaluationResult {
    std::vector<collections::Collection> collections;
    bool local_unavailable = false;
    bool network_failed = false;
};

// {"collections":[...],"localUnavailable":…,"networkFailed":…}
std::string write_evaluation_result(const EvaluationResult& result);

// The time split of the last evaluation, for the benchmark.
struct EvaluationTimings {
    double snapshot_ms = 0;
    double local_ms = 0;
    double membership_ms = 0;
    double write_ms = 0;
    double listing_ms = 0;
};

// Holds `evaluation_lock` from start to end; a second caller waits.
CommandResult<EvaluationResult> evaluate_dynamic_collections(const store::SharedStore& store,
                                                             const TagService& service,
                                                             const std::string& expected_steam_id, app::Instant now,
                                                             bool manual, const TagClient& client,
                                                             EvaluationTimings* timings = nullptr);
// The validation of the expected Steam ID, the evaluation time, a new TagClient, the evaluation.
CommandResult<EvaluationResult> evaluate_steam_collections_task(const store::SharedStore& store,
                                                                const TagService& service,
                                                                std::string_view expected_steam_id, bool manual,
                                                                EvaluationTimings* timings = nullptr);

void register_evaluation_commands(app::CommandTable& table);

}  // namespace trelm::steam_tags
