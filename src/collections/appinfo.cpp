// Reader of appinfo.vdf. The file can weigh hundreds of megabytes, so it is walked through one
// 8 KiB buffer over the held descriptor: only the entries of wanted games are copied out, the
// rest are skipped (inside the buffer, or by a forward seek), and the walk stops once every
// wanted game is found. Size and last-write time are taken before and after; a file rewritten in
// place meanwhile is unavailable, while one replaced by a rename leaves us on the old, whole file.
#include "collections/appinfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "platform/files/checked_files.h"
#include "platform/files/held_file.h"

namespace trelm::collections {
namespace {

namespace files = platform::files;

// Reads little-endian whatever the host order. Example: bytes 01 02 00 00 give 513. load_u64 takes
// the low word first.
std::uint32_t load_u32(const std::uint8_t* bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

std::uint64_t load_u64(const std::uint8_t* bytes) {
    return std::uint64_t(load_u32(bytes)) | std::uint64_t(load_u32(bytes + 4)) << 32;
}

enum class KeyName : std::uint8_t { AppInfo, Common, StoreTags, Other };

KeyName name_of(std::string_view key) {
    if (key == "appinfo") return KeyName::AppInfo;
    if (key == "common") return KeyName::Common;
    if (key == "store_tags") return KeyName::StoreTags;
    return KeyName::Other;
}

// In indexed mode a key is a position in the string table. A slot never filled is an empty
// optional and matches no index.
KeyName name_of(std::uint32_t index, const AppInfoKeyMode& mode) {
    if (mode.appinfo == index) return KeyName::AppInfo;
    if (mode.common == index) return KeyName::Common;
    if (mode.store_tags == index) return KeyName::StoreTags;
    return KeyName::Other;
}

// The end of the zero-ended run starting at `position`, or nothing when the data ends first.
std::optional<std::size_t> text_end(std::span<const std::uint8_t> data, std::size_t position) {
    const void* zero = std::memchr(data.data() + position, 0, data.size() - position);
    if (!zero) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data.data());
}

// Digits with at most one leading plus sign, fitting in 32 bits; being ASCII, such a text is
// valid UTF-8 too.
std::optional<std::uint32_t> decimal_tag(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Tags stay sorted and unique through binary-search insertion. A repeated tag returns true without
// growing the list. Tag 0, or any tag arriving once the list is full (repeats included), fails the
// whole walk.
bool add_tag(TagWalkOutput& output, std::uint32_t tag) {
    if (tag == 0 || output.tags.size() >= appinfo_tag_limit) return false;
    auto at = std::lower_bound(output.tags.begin(), output.tags.end(), tag);
    if (at == output.tags.end() || *at != tag) output.tags.insert(at, tag);
    return true;
}

// Only the path root, appinfo, common, store_tags is followed. Any other child becomes Ignored,
// and Ignored never leads back. common_seen is set on entering common even if no store_tags
// follows.
WalkState child_state(WalkState state, KeyName key, TagWalkOutput& output) {
    if (state == WalkState::Root && key == KeyName::AppInfo) return WalkState::InAppInfo;
    if (state == WalkState::InAppInfo && key == KeyName::Common) {
        output.common_seen = true;
        return WalkState::InCommon;
    }
    if (state == WalkState::InCommon && key == KeyName::StoreTags) return WalkState::InStoreTags;
    return WalkState::Ignored;
}

// ---------------------------------------------------------------------------------------------
// The buffered walk over the file

constexpr std::size_t buffer_size = 8192;

// The held bytes are buffer_[begin_, end_). The reader borrows the descriptor by reference, so the
// descriptor must outlive it.
class HeldFileReader {
public:
    explicit HeldFileReader(const files::Fd& fd) : fd_(fd) {}

    // File offset of the next byte handed out.
    std::uint64_t position() const { return fd_position_ - (end_ - begin_); }

    // The held bytes are drained first. If more is wanted, the buffer is now empty, so the direct
    // reads cannot skip held data. On error or end of file it returns false, with some bytes
    // already consumed.
    bool read_exact(void* into, std::size_t size) {
        auto* out = static_cast<std::uint8_t*>(into);
        std::size_t held = std::min(size, end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, held);
        begin_ += held;
        out += held;
        size -= held;
        // A large payload goes straight to its destination; only the tail of a small one
        // passes through the buffer.
        while (size >= buffer_size) {
            // read_some may return fewer bytes than asked, so the loop repeats. A zero count means
            // the file ended early.
            auto got = files::read_some(fd_, out, size);
            if (!got.ok() || *got == 0) return false;
            fd_position_ += *got;
            out += *got;
            size -= *got;
        }
        while (size > 0) {
            if (!refill()) return false;
            std::size_t part = std::min(size, end_ - begin_);
            std::memcpy(out, buffer_.data() + begin_, part);
            begin_ += part;
            out += part;
            size -= part;
        }
        return true;
    }

    // Beyond the held bytes, the buffer is dropped and only the remainder is sought. This is
    // correct because the descriptor stands just past the held bytes. Example: with 1000 bytes
    // held, skipping 5000 seeks forward 4000.
    bool skip(std::uint64_t distance) {
        std::size_t held = end_ - begin_;
        if (distance <= held) {
            begin_ += static_cast<std::size_t>(distance);
            return true;
        }
        std::uint64_t rest = distance - held;
        begin_ = end_ = 0;
        if (!files::seek_forward(fd_, rest).ok()) return false;
        fd_position_ += rest;
        return true;
    }

    // Absolute move. The held bytes are discarded because they belong to the old offset.
    bool seek(std::uint64_t offset) {
        begin_ = end_ = 0;
        if (!files::seek_from_start(fd_, offset).ok()) return false;
        fd_position_ = offset;
        return true;
    }

    // One string of the table: its length, and whether it is exactly one of the three names.
    // Nothing when the file ends inside it or it runs past the length limit.
    std::optional<KeyName> read_table_string() {
        std::array<char, 16> start;
        std::size_t length = 0;
        for (;;) {
            if (begin_ == end_ && !refill()) return std::nullopt;
            const std::uint8_t* from = buffer_.data() + begin_;
            std::size_t held = end_ - begin_;
            const void* zero = std::memchr(from, 0, held);
            std::size_t run = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - from) : held;
            if (length < start.size()) std::memcpy(start.data() + length, from, std::min(run, start.size() - length));
            length += run;
            if (length > appinfo_string_length_limit) return std::nullopt;
            begin_ += run;
            if (zero) {
                ++begin_;
                if (length >= start.size()) return KeyName::Other;
                return name_of(std::string_view(start.data(), length));
            }
        }
    }

private:
    // Called only once the held bytes are used up, so overwriting the whole buffer loses nothing.
    bool refill() {
        auto got = files::read_some(fd_, buffer_.data(), buffer_size);
        if (!got.ok() || *got == 0) return false;
        fd_position_ += *got;
        begin_ = 0;
        end_ = *got;
        return true;
    }

    const files::Fd& fd_;
    std::array<std::uint8_t, buffer_size> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t fd_position_ = 0;  // where the descriptor stands: just after the held bytes
};

bool read_u32(HeldFileReader& reader, std::uint32_t& value) {
    std::uint8_t bytes[4];
    if (!reader.read_exact(bytes, sizeof bytes)) return false;
    value = load_u32(bytes);
    return true;
}

// The directory handles stay open with the file so they can be verified again after the read.
struct OpenedCache {
    files::CheckedDir steam;
    files::CheckedDir appcache;
    files::Fd file;
};

// Any failed step gives nothing, without saying which step failed.
std::optional<OpenedCache> open_cache(const std::optional<std::string>& configured,
                                      const local::SteamEnvironment& environment) {
    auto root = local::find_steam_root(configured, environment);
    if (!root.ok()) return std::nullopt;
    auto steam = files::open_checked_dir(*root);
    if (!steam.ok()) return std::nullopt;
    auto appcache = files::open_checked_subdir(*steam, "appcache");
    if (!appcache.ok()) return std::nullopt;
    auto file = files::open_checked_file(*appcache, "appinfo.vdf");
    if (!file.ok()) return std::nullopt;
    return OpenedCache{std::move(steam).value(), std::move(appcache).value(), std::move(file).value()};
}

// The header and, in version 29, the string table: the key mode and where the entries end.
// Leaves the reader at the first entry.
std::optional<std::pair<AppInfoKeyMode, std::uint64_t>> read_layout(HeldFileReader& reader,
                                                                    std::uint64_t file_size) {
    // Eight header bytes are read. The first four pick the layout.
    std::uint8_t header[8];
    if (!reader.read_exact(header, sizeof header)) return std::nullopt;
    std::uint32_t marker = load_u32(header);
    AppInfoKeyMode mode;
    // With the v28 marker, keys are inline texts and entries may run to the end of the file. The
    // reader is left just after the 8-byte header.
    if (marker == appinfo_marker_v28) return std::pair{mode, file_size};
    if (marker != appinfo_marker_v29) return std::nullopt;

    std::uint8_t offset_bytes[8];
    if (!reader.read_exact(offset_bytes, sizeof offset_bytes)) return std::nullopt;
    std::uint64_t table_offset = load_u64(offset_bytes);
    // The table must lie past the 16-byte header and start inside the file. In v29 the entries end
    // where the table begins.
    if (table_offset < 16 || table_offset >= file_size) return std::nullopt;
    if (!reader.seek(table_offset)) return std::nullopt;
    std::uint32_t count = 0;
    if (!read_u32(reader, count) || count > appinfo_string_count_limit) return std::nullopt;
    mode.kind = AppInfoKeyMode::Kind::Indexed;
    for (std::uint32_t index = 0; index < count; ++index) {
        auto name = reader.read_table_string();
        if (!name) return std::nullopt;
        std::optional<std::uint32_t>* slot = *name == KeyName::AppInfo     ? &mode.appinfo
                                             : *name == KeyName::Common    ? &mode.common
                                             : *name == KeyName::StoreTags ? &mode.store_tags
                                                                           : nullptr;
        // The first index holding each name wins; later copies are ignored.
        if (slot && !*slot) *slot = index;
    }
    // Reading the table moved the descriptor, so the reader returns to the first v29 entry at
    // offset 16.
    if (!reader.seek(16)) return std::nullopt;
    return std::pair{mode, table_offset};
}

// Steps through the entries until every wanted game is found or the list ends; nothing when the
// file is unusable.
std::optional<LocalStoreTags> read_entries(HeldFileReader& reader, const AppInfoKeyMode& mode,
                                           std::uint64_t entries_end, std::span<const std::uint32_t> wanted_ids) {
    // Wanted ids are deduplicated, and missing counts distinct games. With no wanted ids the loop
    // never runs and an empty map is returned without walking the file.
    std::unordered_set<std::uint32_t> wanted(wanted_ids.begin(), wanted_ids.end());
    std::size_t missing = wanted.size();
    LocalStoreTags found;
    std::unique_ptr<std::uint8_t[]> payload;
    std::size_t payload_capacity = 0;
    std::uint64_t entries = 0;
    while (missing > 0) {
        std::uint64_t entry_start = reader.position();
        std::uint8_t head[8];
        if (!reader.read_exact(head, 4)) return std::nullopt;
        std::uint32_t app_id = load_u32(head);
        // App id 0 ends the list, even when games are still missing.
        if (app_id == 0) break;
        if (++entries >= appinfo_entry_count_limit) return std::nullopt;
        if (!reader.read_exact(head + 4, 4)) return std::nullopt;
        std::uint32_t size = load_u32(head + 4);
        // Each entry must cover the fixed prefix that is skipped before its tags. It must also end
        // within entries_end, which in v29 means before the string table.
        if (size < appinfo_entry_skipped_bytes) return std::nullopt;
        if (entry_start + 8 + size > entries_end) return std::nullopt;
        // An entry over the read limit is skipped even when wanted, so that game stays missing and
        // the walk continues.
        if (size > appinfo_entry_read_limit || !wanted.contains(app_id)) {
            if (!reader.skip(size)) return std::nullopt;
            continue;
        }
        // One buffer is reused across entries and only grows, doubling and capped at the read
        // limit. Example: sizes 300 then 500 give capacity 300, then max(500, 600) = 600.
        if (payload_capacity < size) {
            payload_capacity = std::max<std::size_t>(size, payload_capacity * 2);
            payload_capacity = std::min<std::size_t>(payload_capacity, appinfo_entry_read_limit);
            payload = std::make_unique_for_overwrite<std::uint8_t[]>(payload_capacity);
        }
        if (!reader.read_exact(payload.get(), size)) return std::nullopt;
        std::span<const std::uint8_t> data(payload.get() + appinfo_entry_skipped_bytes,
                                           size - appinfo_entry_skipped_bytes);
        std::size_t position = 0;
        TagWalkOutput output;
        // An entry whose walk fails, or which has no common block, is left out. Its game stays
        // missing, and the walk goes on instead of failing the file.
        if (!read_appinfo_store_tags(data, position, mode, WalkState::Root, 0, output) || !output.common_seen)
            continue;
        auto [at, inserted] = found.insert_or_assign(app_id, std::move(output.tags));
        // A later entry for an already found game replaces its tags without lowering missing
        // again.
        if (inserted) --missing;
    }
    return found;
}

}  // namespace

// Walks one block of items, each made of a type byte, a key (zero-ended text inline, or a 4-byte
// table index) and a value. Type 0 recurses with the child state. Type 1 is zero-ended text. Types
// 2, 4 and 6 are 4-byte values that become tags inside store_tags. Types 3, 7 and 10 are skipped,
// but are refused inside store_tags. Types 8 and 11 close the block.
bool read_appinfo_store_tags(std::span<const std::uint8_t> data, std::size_t& position,
                             const AppInfoKeyMode& mode, WalkState state, int depth, TagWalkOutput& output) {
    if (depth > appinfo_depth_limit || position >= data.size()) return false;
    // Invariant of the loop: position < data.size() at its top.
    for (;;) {
        std::uint8_t type = data[position++];
        // On return, position stands just past the closing byte, so the caller resumes after the
        // nested block.
        if (type == 8 || type == 11) return true;

        KeyName key = KeyName::Other;
        if (mode.kind == AppInfoKeyMode::Kind::Inline) {
            auto end = text_end(data, position);
            if (!end) return false;
            // Only the three names matter; anything longer is another name.
            std::size_t length = *end - position;
            // Ten is the length of store_tags, the longest of the three names. Longer keys are not
            // compared.
            if (length <= 10)
                key = name_of(std::string_view(reinterpret_cast<const char*>(data.data() + position), length));
            position = *end + 1;
        } else {
            // The subtraction cannot wrap because position <= data.size() here.
            if (data.size() - position < 4) return false;
            key = name_of(load_u32(data.data() + position), mode);
            position += 4;
        }

        switch (type) {
        case 0: {
            if (!read_appinfo_store_tags(data, position, mode, child_state(state, key, output), depth + 1, output))
                return false;
            break;
        }
        case 1: {
            auto end = text_end(data, position);
            if (!end) return false;
            if (state == WalkState::InStoreTags) {
                auto tag = decimal_tag(
                    std::string_view(reinterpret_cast<const char*>(data.data() + position), *end - position));
                if (!tag || !add_tag(output, *tag)) return false;
            }
            position = *end + 1;
            break;
        }
        case 2:
        case 4:
        case 6: {
            if (data.size() - position < 4) return false;
            if (state == WalkState::InStoreTags && !add_tag(output, load_u32(data.data() + position))) return false;
            position += 4;
            break;
        }
        case 3:
        case 7:
        case 10: {
            std::size_t width = type == 3 ? 4 : 8;
            if (data.size() - position < width || state == WalkState::InStoreTags) return false;
            position += width;
            break;
        }
        default:
            return false;
        }
        // Restores the loop's invariant: data ending before a closing type byte fails the block.
        if (position >= data.size()) return false;
    }
}

// The file's stamp is taken before the walk and after it, with the optional after_entries callback
// in between. Any difference between the stamps gives nothing, as does a directory handle failing
// verification.
std::optional<LocalStoreTags> load_local_store_tags(const std::optional<std::string>& configured_steam_path,
                                                    std::span<const std::uint32_t> wanted_app_ids,
                                                    const AppInfoReading& reading) {
    auto opened = open_cache(configured_steam_path, reading.environment);
    if (!opened) return std::nullopt;
    // The handles close when `opened` goes, whatever the outcome.
    auto before = files::file_stamp(opened->file);
    // The size cap is checked before any byte is read.
    if (!before.ok() || before->size > appinfo_file_limit) return std::nullopt;

    HeldFileReader reader(opened->file);
    auto layout = read_layout(reader, before->size);
    if (!layout) return std::nullopt;
    auto found = read_entries(reader, layout->first, layout->second, wanted_app_ids);
    if (!found) return std::nullopt;

    if (reading.after_entries) reading.after_entries();
    auto after = files::file_stamp(opened->file);
    // Compared against the stamp taken before the walk, so a write between the two makes the
    // result unavailable.
    if (!after.ok() || *after != *before) return std::nullopt;
    if (!files::verify_checked_handle(opened->steam) || !files::verify_checked_handle(opened->appcache))
        return std::nullopt;
    return found;
}

}  // namespace trelm::collections
