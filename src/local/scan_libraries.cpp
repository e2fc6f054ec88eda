// Which apps the libraries of one Steam folder hold, and how far that answer can be trusted.
// Everything is read through the guarded reader, within fixed budgets, and checked again at the
// end: any doubt clears `complete` instead of failing. Takes no lock and touches no store.
#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include "local/local.h"
#include "platform/files/checked_files.h"
#include "store/store.h"

namespace trelm::local {
namespace {

namespace files = platform::files;
using files::CheckedDir;

// A folder identity covers the folder and its steamapps, so a replaced steamapps is noticed too.
std::optional<std::string> folder_identity(const CheckedDir& folder, const CheckedDir& steamapps) {
    auto outer = files::file_identity(folder.fd());
    auto inner = files::file_identity(steamapps.fd());
    if (!outer.ok() || !inner.ok()) return std::nullopt;
    return outer.value() + "/" + inner.value();
}

std::string join_path(std::string_view base, std::initializer_list<std::string_view> names) {
    std::string path(base);
    for (std::string_view name : names) {
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
    }
    return path;
}

struct AppEntry {
    bool installed = false;
    std::optional<std::int64_t> size_on_disk;
    std::optional<std::string> install_path;
    std::optional<std::string> library;
    std::optional<std::string> name;
};

// What one library says about one app: nothing, or installed data (clean or not).
struct Outcome {
    bool has_data = false;
    bool clean = false;
    std::optional<std::int64_t> size_on_disk;
    std::optional<std::string> install_path;
    std::optional<std::string> name;
};

// The manifest names of one app id in a library: only a single one is ever read. The view
// points into the library's listing, which stays unsorted until the reads are over.
struct ManifestNames {
    std::string_view first;
    std::size_t count = 0;
};

// One manifest of a library to read, and what reading it gave. A reader thread may fill it
// ahead of time; the budget is charged later, in order, as if it had been read then.
struct ManifestRead {
    std::string_view name;
    std::uint32_t app_id;
    std::size_t slot;  // in the library's outcomes
    bool fetched = false;
    std::optional<std::uint64_t> size;    // absent: the read failed
    std::optional<AppManifest> manifest;  // absent: refused
};

void fetch_manifest(const CheckedDir& steamapps, ManifestRead& read, std::uint64_t limit) {
    auto bytes = files::read_held_file(steamapps, read.name, limit);
    read.fetched = true;
    if (!bytes.ok()) return;
    read.size = bytes.value().size();
    auto manifest = read_app_manifest(bytes.value(), read.app_id);
    if (manifest.ok()) read.manifest = std::move(manifest).value();
}

// Below this many reads a library is read on the scan's thread: starting threads costs more.
constexpr std::size_t parallel_read_threshold = 64;
// The reads are mostly system calls, which spread over the cores: one reader per core, up to
// eight, keeps the extra memory (one manifest per reader) small.
constexpr unsigned max_reader_threads = 8;

// Reads ahead on `threads` threads (the calling one included) with one common limit, the
// loosest any of these reads can have, so a read refused here is refused in order too. Once the
// bytes fetched pass what is left of the budget, the rest is left for the ordered pass: the
// memory and the reading stay bounded by the budget plus one manifest per thread.
void fetch_ahead(const CheckedDir& steamapps, std::vector<ManifestRead>& reads, unsigned threads,
                 std::uint64_t limit, std::uint64_t bytes_left) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> fetched_bytes{0};
    auto work = [&]() noexcept {
        for (;;) {
            if (fetched_bytes.load(std::memory_order_relaxed) >= bytes_left) return;
            std::size_t at = next.fetch_add(1, std::memory_order_relaxed);
            if (at >= reads.size()) return;
            ManifestRead& read = reads[at];
            try {
                fetch_manifest(steamapps, read, limit);
            } catch (...) {
                // Left unread: the ordered pass reads it again on the scan's own thread.
                read.fetched = false;
                read.size.reset();
                read.manifest.reset();
                return;
            }
            if (read.size) fetched_bytes.fetch_add(*read.size, std::memory_order_relaxed);
        }
    };
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned k = 1; k < threads; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer helpers; the ordered pass still reads whatever is left
        }
    }
    work();
}

// A library whose first listing succeeded, held open for the final check.
struct HeldLibrary {
    CheckedDir folder;
    CheckedDir steamapps;
    std::vector<std::string> listing;  // in the order the file system gave
};

class Scanner {
public:
    Scanner(CheckedDir root, CheckedDir steamapps, const ScanTuning& tuning)
        : root_(std::move(root)), steamapps_(std::move(steamapps)), budget_(tuning.byte_budget),
          threads_(tuning.reader_threads != 0 ? tuning.reader_threads
                                              : std::clamp(std::thread::hardware_concurrency(), 1u, max_reader_threads)) {}

    Result<LibraryScan, ScanFailed> run(const std::vector<KnownLibrary>& known) {
        scan_.root_identity = folder_identity(root_, steamapps_);
        scan_.complete = scan_.root_identity.has_value();

        auto list_file = files::read_checked_file(steamapps_, "libraryfolders.vdf", library_list_limit);
        if (!list_file.ok()) return fail(ScanFailed{});
        list_bytes_ = std::move(list_file).value();
        bytes_read_ = list_bytes_.size();
        auto folders = parse_library_folders(list_bytes_);
        if (!folders) return fail(ScanFailed{});

        for (const LibraryFolder& folder : *folders) scan_library(folder);
        for (const KnownLibrary& library : known) keep_known(library);
        final_check();

        scan_.apps.reserve(table_.size());
        for (auto& [app_id, entry] : table_) {
            if (app_id == steam_runtime_app_id) continue;
            LocalApp app;
            app.app_id = app_id;
            app.installed = entry.installed;
            if (entry.installed) {
                app.size_on_disk = entry.size_on_disk;
                app.install_path = std::move(entry.install_path);
                app.library = std::move(entry.library);
                app.name = std::move(entry.name);
            }
            scan_.apps.push_back(std::move(app));
        }
        scan_.root = root_.path();
        return std::move(scan_);
    }

private:
    std::size_t entries_left() const { return entries_listed_ >= scan_entry_limit ? 0 : scan_entry_limit - entries_listed_; }
    std::uint64_t bytes_left() const { return bytes_read_ >= budget_ ? 0 : budget_ - bytes_read_; }

    void scan_library(const LibraryFolder& folder) {
        if (!files::is_absolute_path(folder.path) || folder.path.size() > candidate_path_limit) {
            scan_.complete = false;
            return;
        }
        auto opened = files::open_checked_dir(folder.path);
        std::string resolved = opened.ok() ? opened.value().path() : folder.path;
        bool seen_written = !written_seen_.insert(path_key(folder.path)).second;
        bool seen_resolved = !resolved_seen_.insert(path_key(resolved)).second;
        if (seen_written || seen_resolved) scan_.complete = false;
        scan_.libraries.push_back(folder.path);
        if (!folder.apps_present) scan_.complete = false;

        std::unordered_map<std::uint32_t, ManifestNames> manifests;
        std::optional<HeldLibrary> held = list_library(folder, resolved, opened, manifests);

        // The manifests are read through the held steamapps, checked once before the first read
        // and once after the last: a folder swapped in between voids every read of the library.
        bool readable = held && files::verify_checked_handle(held->steamapps);
        if (held && !readable) scan_.complete = false;
        std::vector<std::pair<std::uint32_t, Outcome>> outcomes;
        outcomes.reserve(folder.apps.size() + manifests.size());
        for (std::uint32_t app_id : folder.apps) {
            if (manifests.count(app_id) != 0) continue;
            scan_.complete = false;  // listed, but no manifest
            outcomes.emplace_back(app_id, Outcome{});
        }
        std::vector<ManifestRead> reads;
        reads.reserve(manifests.size());
        for (auto& [app_id, names] : manifests) {
            if (names.count != 1 || manifest_names_met_ > manifest_name_limit) scan_.complete = false;
            else if (readable) reads.push_back({names.first, app_id, outcomes.size()});
            outcomes.emplace_back(app_id, Outcome{});
        }
        if (threads_ > 1 && reads.size() >= parallel_read_threshold)
            fetch_ahead(held->steamapps, reads, threads_, std::min(manifest_limit, bytes_left()), bytes_left());
        // Everything that depends on order (the budget, what counts) in the order of one thread.
        for (ManifestRead& read : reads) {
            bool listed = folder.apps.count(read.app_id) != 0;
            outcomes[read.slot].second = take_manifest(held->steamapps, read, listed, resolved);
        }
        if (readable && !files::verify_checked_handle(held->steamapps)) {
            scan_.complete = false;
            for (auto& [app_id, outcome] : outcomes) outcome = Outcome{};
        }
        for (auto& [app_id, outcome] : outcomes) {
            scan_.app_ids.insert(app_id);
            merge(app_id, outcome, folder.path);
        }
        if (held) held_.push_back(std::move(*held));
    }

    // Opens and lists the library's steamapps; collects the manifest names by app id.
    std::optional<HeldLibrary> list_library(const LibraryFolder& folder, const std::string& resolved,
                                            files::IoResult<CheckedDir>& opened,
                                            std::unordered_map<std::uint32_t, ManifestNames>& manifests) {
        if (!opened.ok()) {
            scan_.complete = false;
            return std::nullopt;
        }
        CheckedDir library = std::move(opened).value();
        auto steamapps = files::open_checked_subdir(library, "steamapps");
        if (!steamapps.ok()) {
            scan_.complete = false;
            return std::nullopt;
        }
        if (auto identity = folder_identity(library, steamapps.value())) {
            scan_.library_identities[path_key(folder.path)] = *identity;
            resolved_identities_[path_key(resolved)] = *identity;
        } else {
            scan_.complete = false;
        }
        auto listing = files::list_directory(steamapps.value(), entries_left());
        if (!listing.ok()) {
            scan_.complete = false;
            return std::nullopt;
        }
        std::vector<std::string> names = std::move(listing).value();
        entries_listed_ += names.size();
        manifests.reserve(names.size());
        for (const std::string& name : names) {
            if (!store::valid_utf8(name)) {
                scan_.complete = false;
            } else if (auto app_id = manifest_file_id(name)) {
                ManifestNames& names_of_id = manifests[*app_id];
                if (names_of_id.count++ == 0) names_of_id.first = name;
                ++manifest_names_met_;
            } else if (looks_like_manifest(name)) {
                scan_.complete = false;
            }
        }
        if (manifest_names_met_ > manifest_name_limit) scan_.complete = false;
        return HeldLibrary{std::move(library), std::move(steamapps).value(), std::move(names)};
    }

    Outcome take_manifest(const CheckedDir& steamapps, ManifestRead& read, bool listed, const std::string& resolved) {
        Outcome outcome;
        const std::uint64_t limit = std::min(manifest_limit, bytes_left());
        if (!read.fetched) fetch_manifest(steamapps, read, limit);
        // Fetched ahead under a looser limit: what this read would have been refused for now.
        if (!read.size || *read.size > limit) {
            scan_.complete = false;
            return outcome;
        }
        bytes_read_ += *read.size;
        std::optional<AppManifest>& manifest = read.manifest;
        if (!manifest) {
            scan_.complete = false;
            return outcome;
        }
        if (manifest->size_invalid || !listed) scan_.complete = false;
        if (!manifest->installed) {
            scan_.complete = false;
            return outcome;
        }
        outcome.has_data = true;
        outcome.size_on_disk = manifest->size_on_disk;
        outcome.name = std::move(manifest->name);
        if (manifest->install_dir) {
            outcome.install_path = join_path(resolved, {"steamapps", "common", *manifest->install_dir});
        } else {
            scan_.complete = false;
        }
        outcome.clean = manifest->install_dir.has_value() && listed;
        return outcome;
    }

    void merge(std::uint32_t app_id, Outcome& outcome, const std::string& library_path) {
        auto [slot, first] = table_.try_emplace(app_id);
        AppEntry& entry = slot->second;
        if (first) {
            if (!outcome.has_data) return;
            entry.installed = true;
            entry.size_on_disk = outcome.size_on_disk;
            entry.install_path = std::move(outcome.install_path);
            entry.name = std::move(outcome.name);
            if (outcome.clean) entry.library = library_path;
            return;
        }
        // Met twice: which copy Steam uses is unknown, so only "installed somewhere" survives.
        scan_.complete = false;
        entry.installed = entry.installed || outcome.has_data;
        entry.size_on_disk.reset();
        entry.install_path.reset();
        entry.library.reset();
        entry.name.reset();
    }

    void keep_known(const KnownLibrary& known) {
        std::string key = path_key(known.path);
        if (written_seen_.count(key) != 0) {
            scan_.kept_libraries.push_back(known.path);
            return;
        }
        if (known.identity) {
            int matches = 0;
            for (const auto& [path, identity] : scan_.library_identities)
                if (identity == *known.identity && written_seen_.count(path) != 0) ++matches;
            if (matches == 1) {
                scan_.library_identities[key] = *known.identity;
                scan_.kept_libraries.push_back(known.path);
                return;
            }
        }
        auto folder = files::open_checked_dir(known.path);
        if (folder.ok()) {
            auto steamapps = files::open_checked_subdir(folder.value(), "steamapps");
            if (steamapps.ok()) {
                auto identity = folder_identity(folder.value(), steamapps.value());
                auto scanned = resolved_identities_.find(path_key(folder.value().path()));
                if (identity && scanned != resolved_identities_.end() && scanned->second == *identity) {
                    scan_.library_identities[key] = *identity;
                    scan_.kept_libraries.push_back(known.path);
                    return;
                }
            }
        }
        scan_.complete = false;
    }

    void final_check() {
        if (bytes_read_ >= budget_ || !files::verify_checked_handle(root_) ||
            !files::verify_checked_handle(steamapps_))
            scan_.complete = false;
        // The second read is not charged to the budget, but cannot pass it either.
        auto again = files::read_checked_file(steamapps_, "libraryfolders.vdf", std::min(library_list_limit, bytes_left()));
        if (!again.ok() || again.value() != list_bytes_) scan_.complete = false;

        for (HeldLibrary& library : held_) {
            if (!files::verify_checked_handle(library.folder) || !files::verify_checked_handle(library.steamapps)) {
                scan_.complete = false;
                continue;
            }
            auto listing = files::list_directory(library.steamapps, entries_left());
            if (!listing.ok()) {
                scan_.complete = false;
                continue;
            }
            std::vector<std::string> names = std::move(listing).value();
            entries_listed_ += names.size();
            // An unchanged folder lists in the same order again; only a new order costs a sort.
            if (names == library.listing) continue;
            std::sort(names.begin(), names.end());
            std::sort(library.listing.begin(), library.listing.end());
            if (names != library.listing) scan_.complete = false;
        }
        held_.clear();
    }

    CheckedDir root_;
    CheckedDir steamapps_;
    LibraryScan scan_;
    std::string list_bytes_;
    std::uint64_t bytes_read_ = 0;
    std::size_t entries_listed_ = 0;
    std::size_t manifest_names_met_ = 0;
    const std::uint64_t budget_;
    const unsigned threads_;
    std::unordered_set<std::string> written_seen_;
    std::unordered_set<std::string> resolved_seen_;
    std::unordered_map<std::string, std::string> resolved_identities_;
    std::vector<HeldLibrary> held_;
    std::map<std::uint32_t, AppEntry> table_;
};

}  // namespace

std::string path_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    if (!path.empty() && path.front() == '/') key += '/';
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(at, end - at);
        if (!name.empty() && name != ".") {
            if (!key.empty() && key.back() != '/') key += '/';
            key += name;
        }
        at = end + 1;
    }
    return key;
}

const std::string* LibraryScan::library_identity(std::string_view path) const {
    auto found = library_identities.find(path_key(path));
    return found == library_identities.end() ? nullptr : &found->second;
}

Result<LibraryScan, ScanFailed> scan_libraries(std::string_view steam_root, const std::vector<KnownLibrary>& known) {
    return scan_libraries(steam_root, known, ScanTuning{});
}

Result<LibraryScan, ScanFailed> scan_libraries(std::string_view steam_root, const std::vector<KnownLibrary>& known,
                                               const ScanTuning& tuning) {
    auto root = files::open_checked_dir(steam_root);
    if (!root.ok()) return fail(ScanFailed{});
    auto steamapps = files::open_checked_subdir(root.value(), "steamapps");
    if (!steamapps.ok()) return fail(ScanFailed{});
    Scanner scanner(std::move(root).value(), std::move(steamapps).value(), tuning);
    return scanner.run(known);
}

}  // namespace trelm::local
