// Builds appinfo.vdf files byte by byte, in version 28 (keys inline) or 29 (keys as indexes into
// a string table), for the reader's tests and for its benchmark's generated fixture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace trelm::testing::appinfo {

inline void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t value) {
    put_u32(out, static_cast<std::uint32_t>(value));
    put_u32(out, static_cast<std::uint32_t>(value >> 32));
}

// The version 29 string table; a name is given the position of its first occurrence unless a
// test appends a repeat on purpose.
class Strings {
public:
    std::uint32_t index(std::string_view name) {
        auto at = first_.find(std::string(name));
        if (at != first_.end()) return at->second;
        return append(name);
    }
    std::uint32_t append(std::string_view name) {
        auto position = static_cast<std::uint32_t>(list_.size());
        list_.emplace_back(name);
        first_.try_emplace(std::string(name), position);
        return position;
    }
    const std::vector<std::string>& list() const { return list_; }

private:
    std::vector<std::string> list_;
    std::unordered_map<std::string, std::uint32_t> first_;
};

// A key by its name, or (version 29 only) by a string-table position given outright.
struct Key {
    Key(const char* name) : name(name) {}
    Key(std::string_view name) : name(name) {}
    Key(const std::string& name) : name(name) {}  // used within the call only
    static Key at(std::uint32_t index) {
        Key key("");
        key.index = index;
        return key;
    }
    std::string_view name;
    std::optional<std::uint32_t> index;
};

// Key-value data of one application. `strings` is null for version 28.
class Kv {
public:
    explicit Kv(Strings* strings) : strings_(strings) {}

    Kv& begin(Key key) { return item(0, key); }
    Kv& end() { return byte(8); }
    Kv& text(Key key, std::string_view value) {
        item(1, key);
        bytes.append(value);
        bytes.push_back('\0');
        return *this;
    }
    Kv& number(Key key, std::uint32_t value, std::uint8_t type = 2) {
        item(type, key);
        put_u32(bytes, value);
        return *this;
    }
    Kv& wide(Key key, std::uint64_t value, std::uint8_t type = 7) {
        item(type, key);
        put_u64(bytes, value);
        return *this;
    }
    Kv& item(std::uint8_t type, Key key) {
        byte(type);
        if (!strings_) {
            bytes.append(key.name);
            bytes.push_back('\0');
        } else {
            put_u32(bytes, key.index ? *key.index : strings_->index(key.name));
        }
        return *this;
    }
    Kv& byte(std::uint8_t value) {
        bytes.push_back(static_cast<char>(value));
        return *this;
    }

    std::string bytes;

private:
    Strings* strings_;
};

struct Entry {
    std::uint32_t app_id = 0;
    std::string kv;                      // written after the 60 uninterpreted bytes
    std::optional<std::uint32_t> size;   // the size field, when it must lie
};

struct FileLayout {
    int version = 29;
    bool terminator = true;                       // the app id 0 after the last entry
    std::optional<std::uint64_t> table_offset;    // the header's, when it must lie
    std::optional<std::uint32_t> string_count;    // the table's, when it must lie
    std::optional<std::uint32_t> marker;          // the header's, when it must be another
};

inline void put_entry(std::string& out, const Entry& entry) {
    put_u32(out, entry.app_id);
    put_u32(out, entry.size ? *entry.size : static_cast<std::uint32_t>(60 + entry.kv.size()));
    out.append(60, '\x5A');
    out.append(entry.kv);
}

inline std::string appinfo_file(const std::vector<Entry>& entries, const Strings& strings,
                                const FileLayout& layout = {}) {
    std::string out;
    put_u32(out, layout.marker ? *layout.marker : layout.version == 28 ? 0x07564428u : 0x07564429u);
    put_u32(out, 1);  // the universe, ignored
    std::size_t offset_at = out.size();
    if (layout.version == 29) put_u64(out, 0);
    for (const Entry& entry : entries) put_entry(out, entry);
    if (layout.terminator) put_u32(out, 0);
    if (layout.version == 29) {
        std::uint64_t table = layout.table_offset ? *layout.table_offset : out.size();
        for (int shift = 0; shift < 64; shift += 8) out[offset_at + shift / 8] = static_cast<char>((table >> shift) & 0xFF);
        put_u32(out, layout.string_count ? *layout.string_count : static_cast<std::uint32_t>(strings.list().size()));
        for (const std::string& name : strings.list()) {
            out.append(name);
            out.push_back('\0');
        }
    }
    return out;
}

}  // namespace trelm::testing::appinfo
