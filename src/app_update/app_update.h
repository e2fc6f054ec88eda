// Application updates: the shared `AppUpdater` state, the updater that stands in for the
// webview shell's plugin (feed, version order, download, minisign check, installer start), and
// the five update commands. What is downloaded ends up run as root, so nothing reaches the
// installer but the exact bytes the release key signed, checked again once written.
// Lock order: `last_install`, then the store; `found_update` is held alone and only briefly.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_error.h"
#include "app/dispatcher.h"
#include "app_update/minisign.h"
#include "platform/http/http.h"
#include "platform/updater/updater.h"
#include "store/store.h"

namespace trelm::app {
class AppContext;
struct PlatformServices;
}  // namespace trelm::app

namespace trelm::app_update {

using app::CommandError;
using app::CommandResult;

// ---------------------------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------------------------

// A SemVer 2.0 version: numbers without leading zeros, pre-release identifiers (numeric ones
// without leading zeros) and build identifiers, each of [0-9A-Za-z-] and never empty.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;
};

std::optional<SemVer> parse_semver(std::string_view text);
// SemVer precedence; on a tie, the build identifiers compared the way pre-release identifiers
// are, none sorting first. Negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

// ---------------------------------------------------------------------------------------------
// Feed, releases and failures
// ---------------------------------------------------------------------------------------------

// A release the feed offers for this machine, as the check keeps it for the install.
struct Release {
    std::string version;
    std::optional<std::string> date;   // UTC, whole seconds
    std::optional<std::string> notes;  // as the feed gives them
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
};

// The failure classes of the updater; `map_update_error` gives each its kind and message.
enum class UpdateFailure {
    UnreadableFeed,     // not a feed document, a bad version, URL or date, a body too large
    NoValidDocument,    // the feed answered without a document (a status other than 200)
    Unsupported,        // a machine the feed has no targets for
    Http,               // connection, TLS, time-out, a broken transfer
    NoTarget,           // no entry for this machine
    DownloadStatus,     // the download was answered with an unsuccessful status
    Signature,          // refused by the minisign check
    NotInstaller,       // not a Debian package of Trelm
    Other,              // anything else: files, folders, the launch itself
};

enum class UpdateContext { Check, Download, Installation };

CommandError map_update_error(UpdateFailure failure, UpdateContext context);

namespace messages {
inline constexpr std::string_view update_stale =
    "Cette version n’est plus proposée. Recherchez de nouveau une mise à jour, puis réessayez.";
inline constexpr std::string_view update_foreign_origin =
    "La mise à jour proposée ne vient pas du serveur de Trelm : elle a été refusée et rien n’a été "
    "téléchargé. Réessayez plus tard.";
inline constexpr std::string_view update_unsupported =
    "La mise à jour depuis Trelm n’est disponible que pour le paquet Debian de Trelm. Sur ce système, "
    "installez la nouvelle version à la main.";
}  // namespace messages

// What the feed says for this machine: nothing newer, or the release with its download address.
struct FeedAnswer {
    std::optional<Release> release;  // empty: up to date
};

// The target names tried for a machine ("x86_64", "aarch64"), in order; none for another one.
std::vector<std::string> feed_targets(std::string_view machine);

// Reads `latest.json`: the whole document is checked first, then the versions are compared
// (nothing newer: no target is looked up), then the target is chosen and its URL parsed. The
// origin rule is the caller's.
Result<FeedAnswer, UpdateFailure> read_feed(std::string_view body, const SemVer& current,
                                            std::string_view machine);

// Scheme, host and port after the URL parser; the port with its scheme's default filled in.
struct Origin {
    std::string scheme;
    std::string host;
    std::optional<std::uint32_t> port;
};

std::optional<Origin> url_origin(std::string_view url);
bool same_origin(const Origin& a, const Origin& b);

// ---------------------------------------------------------------------------------------------
// Signature
// ---------------------------------------------------------------------------------------------

// The minisign check of a downloaded file against the release key (Base64 of the public-key
// file) and the version the feed announced. Any refusal is UpdateFailure::Signature.
Result<Unit, UpdateFailure> verify_release_signature(std::span<const unsigned char> file,
                                                     std::string_view pubkey_base64,
                                                     std::string_view signature_base64,
                                                     std::string_view version);

// ---------------------------------------------------------------------------------------------
// Install progress
// ---------------------------------------------------------------------------------------------

// The step of a progress event: whole percents of a known, non-zero total (the product
// saturating), else whole 512 KiB.
std::uint64_t progress_step(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Remembers the step of the last event sent.
class ProgressRule {
public:
    // True when an event is due for this count: the first one, or a new step.
    bool due(std::uint64_t downloaded, std::optional<std::uint64_t> total);

private:
    std::optional<std::uint64_t> last_step_;
};

// ---------------------------------------------------------------------------------------------
// Shared states
// ---------------------------------------------------------------------------------------------

// The outcome of the last installation, read once per run from the pending record.
struct LastInstall {
    enum class Kind { Unread, Nothing, Installed, NotInstalled };
    Kind kind = Kind::Unread;
    std::string version;
    std::string current;
};

// `trelm::app_update::AppUpdater`: one per process, registered before the shell starts.
struct AppUpdater {
    std::mutex found_mutex;  // guards found_update only
    std::optional<Release> found_update;
    std::mutex last_install_mutex;  // taken before the store, never after it
    LastInstall last_install;
    std::atomic<bool> busy{false};
};

// The updater: what the shipped program fixes at build time (the feed, the release key) or a
// test shell replaces, with its own HTTP client and installer launcher.
struct Updater {
    std::string current_version;
    SemVer current;
    std::optional<std::string> feed_url;  // the first of the configured endpoints
    std::string pubkey;
    std::string machine;
    std::shared_ptr<platform::HttpClient> agent;
    std::shared_ptr<platform::InstallLauncher> launcher;
    // Where the verified package is written: a fresh private folder is made inside.
    std::function<Result<std::filesystem::path, std::string>()> cache_folder;
    // Ends the process once the installer is started; tests replace it.
    std::function<void()> end_process;
};

// The updater of the application record and the shell's options.
std::shared_ptr<Updater> make_updater(const app::AppContext& context, const app::PlatformServices& platform);

// Registers `AppUpdater` and the updater.
void manage_update_states(app::States& states, const app::AppContext& context,
                          const app::PlatformServices& platform);

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

struct AppUpdateStatus {
    std::string current_version;
    bool search_supported = true;
    bool install_supported = false;
    std::optional<bool> auto_check;
    std::optional<std::string> postponed_version;
    std::optional<LastInstall> last_install;  // Installed or NotInstalled only
};

AppUpdateStatus app_update_status(AppUpdater& state, const Updater& updater, const store::SharedStore& store);
CommandResult<Unit> postpone_app_update(const store::SharedStore& store, const std::string& version);
CommandResult<bool> set_app_update_auto_check(const store::SharedStore& store, bool enabled);

// The check's answer: none is "upToDate".
CommandResult<std::optional<Release>> check_app_update(AppUpdater& state, const Updater& updater);

// Sends one install event; its failure is ignored.
using InstallEvents = std::function<void(const app::Json& event)>;

// Answers only when the installer was not started (an error, or none when the launch returned
// without one); otherwise the process has ended.
CommandResult<Unit> install_app_update(AppUpdater& state, const Updater& updater, const store::SharedStore& store,
                                       const std::string& version, const InstallEvents& send_install_progress);

app::Json app_update_status_json(const AppUpdateStatus& status);
app::Json update_check_json(const std::optional<Release>& release);

void register_app_update_commands(app::CommandTable& table);

}  // namespace trelm::app_update
