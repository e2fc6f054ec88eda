// The file-system-free half of reading application manifests: which directory entries are
// manifests of which app, and what one manifest says (installed, size, folder, name). A broken
// manifest gives only "manifeste incomplet"; fields that merely weaken the answer never fail it.
#include "app/strict_json.h"
#include "local/local.h"

namespace trelm::local {
namespace {

// Sorts directory entry names into manifests of an app id, near-manifests and others, and turns
// one manifest's bytes into an AppManifest. read_app_manifest parses the text KeyValues, requires
// one AppState block whose appid equals the id taken from the file name, then reads StateFlags,
// SizeOnDisk, installdir and name through find_key. A repeated or block-valued flag, size or
// folder fails the manifest; an unusable value only leaves its field empty or flagged. The
// validators share a strict UTF-8 decoder that keeps each character's byte position.
constexpr std::string_view manifest_prefix = "appmanifest_";
constexpr std::string_view manifest_suffix = ".acf";

// Both helpers compare ASCII letters case-blind, so AppManifest_10.ACF counts like
// appmanifest_10.acf.
bool ascii_iequal_prefix(std::string_view name, std::string_view lower_prefix) {
    return name.size() >= lower_prefix.size() &&
           ascii_iequal(name.substr(0, lower_prefix.size()), lower_prefix);
}

bool ascii_iequal_suffix(std::string_view name, std::string_view lower_suffix) {
    return name.size() >= lower_suffix.size() &&
           ascii_iequal(name.substr(name.size() - lower_suffix.size()), lower_suffix);
}

// One decoded character and the bytes it takes.
struct Scalar {
    char32_t code;
    std::size_t offset;
    std::size_t length;
};

// Rejects invalid lead bytes, truncated sequences, bad continuation bytes, overlong forms, values
// above 0x10FFFF and surrogates. Each kept character records its offset and length, so callers can
// copy the original bytes. Example: C0 80 decodes to 0, below the two-byte minimum 0x80, so the
// text is refused.
std::optional<std::vector<Scalar>> decode_utf8(std::string_view text) {
    std::vector<Scalar> out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = p[i];
        std::size_t length;
        char32_t code;
        char32_t min;
        if (c < 0x80) length = 1, code = c, min = 0;
        else if ((c & 0xE0) == 0xC0) length = 2, code = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0) length = 3, code = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0) length = 4, code = c & 0x07, min = 0x10000;
        else return std::nullopt;
        if (text.size() - i < length) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        out.push_back({code, i, length});
        i += length;
    }
    return out;
}

// C0 controls, DEL and the C1 range.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Used only to trim application names at both ends.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

// Device names that the Windows Steam client cannot create; a folder of that name is not one
// Steam made, so it is not trusted here either.
bool is_reserved_stem(std::string_view stem) {
    if (stem.empty()) return false;
    std::string upper = ascii_upper(stem);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CLOCK$")
        return true;
    if (upper.size() < 4) return false;
    std::string_view head = std::string_view(upper).substr(0, 3);
    if (head != "COM" && head != "LPT") return false;
    std::string_view tail = std::string_view(upper).substr(3);
    // After the exact names, only COM or LPT followed by one character is reserved: a digit 1 to
    // 9, or a superscript one, two or three, each two UTF-8 bytes. COM1 and LPT² are reserved;
    // COM0 and COM10 are not.
    if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
    return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

}  // namespace

std::optional<std::uint32_t> manifest_file_id(std::string_view name) {
    // The shortest accepted name is prefix, one digit and suffix, 17 bytes, so appmanifest_.acf is
    // refused here.
    if (name.size() < manifest_prefix.size() + 1 + manifest_suffix.size()) return std::nullopt;
    if (!ascii_iequal_prefix(name, manifest_prefix) || !ascii_iequal_suffix(name, manifest_suffix))
        return std::nullopt;
    return parse_u32_digits(name.substr(manifest_prefix.size(),
                                        name.size() - manifest_prefix.size() - manifest_suffix.size()));
}

// Also true for names manifest_file_id refuses, such as appmanifest_abc.acf.
bool looks_like_manifest(std::string_view name) {
    return name.size() >= manifest_prefix.size() && ascii_iequal_prefix(name, manifest_prefix) &&
           ascii_iequal_suffix(name, manifest_suffix);
}

bool parse_state_flags(std::string_view text) {
    // Installed when the bit of value 4 is set: 6 gives true, 2 gives false, and text that is not
    // digits gives false.
    std::optional<std::uint32_t> flags = parse_u32_digits(text);
    return flags && (*flags & 4u) != 0;
}

std::optional<std::int64_t> parse_size_on_disk(std::string_view text) {
    std::optional<std::uint64_t> value = app::parse_unsigned_digits(text);
    // Values above INT64_MAX give nothing, so the result always fits a signed 64-bit size.
    if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool validate_install_dir(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    if (text.back() == ' ' || text.back() == '.') return false;
    std::optional<std::vector<Scalar>> scalars = decode_utf8(text);
    if (!scalars) return false;
    for (const Scalar& s : *scalars) {
        if (is_control(s.code)) return false;
        switch (s.code) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return false;
        default: break;
        }
    }
    // The stem is the text before the first dot, or all of it: nul.txt is refused, Half.Life is
    // kept.
    return !is_reserved_stem(text.substr(0, text.find('.')));
}

// Control characters are dropped anywhere, white space is trimmed only at the ends, and the 256
// limit counts characters after trimming. The kept characters are copied as their original bytes:
// space, Half, BEL, Life, space gives HalfLife, and nothing is returned when nothing remains.
std::optional<std::string> clean_app_name(std::string_view text) {
    std::optional<std::vector<Scalar>> scalars = decode_utf8(text);
    if (!scalars) return std::nullopt;
    std::vector<Scalar> kept;
    kept.reserve(scalars->size());
    for (const Scalar& s : *scalars)
        if (!is_control(s.code)) kept.push_back(s);
    std::size_t first = 0;
    std::size_t last = kept.size();
    while (first < last && is_white_space(kept[first].code)) ++first;
    while (last > first && is_white_space(kept[last - 1].code)) --last;
    if (first == last || last - first > app_name_limit) return std::nullopt;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = first; i < last; ++i) out.append(text.substr(kept[i].offset, kept[i].length));
    return out;
}

Result<AppManifest, ManifestIncomplete> read_app_manifest(std::string_view bytes,
                                                          std::uint32_t file_id) {
    const auto incomplete = [] { return fail(ManifestIncomplete{}); };
    std::optional<VdfList> tree = parse_vdf_text(bytes, manifest_limit);
    if (!tree) return incomplete();
    KeyLookup state = find_key(*tree, "appstate");
    if (state.state != KeyLookup::State::Found || !state.value->is_block()) return incomplete();
    const VdfList& app = state.value->block;

    KeyLookup appid = find_key(app, "appid");
    if (appid.state != KeyLookup::State::Found || !appid.value->is_text()) return incomplete();
    std::optional<std::uint32_t> id = parse_u32_digits(appid.value->text);
    // The appid must equal the id in the file name: appmanifest_440.acf holding appid 570 is
    // incomplete.
    if (!id || *id != file_id) return incomplete();

    AppManifest manifest;
    KeyLookup flags = find_key(app, "StateFlags");
    // For StateFlags, SizeOnDisk and installdir, absence is allowed, while a repeat or a block
    // fails the manifest. Without StateFlags the app counts as not installed.
    if (flags.state == KeyLookup::State::Conflict) return incomplete();
    if (flags.state == KeyLookup::State::Found) {
        if (!flags.value->is_text()) return incomplete();
        manifest.installed = parse_state_flags(flags.value->text);
    }

    KeyLookup size = find_key(app, "SizeOnDisk");
    if (size.state == KeyLookup::State::Conflict) return incomplete();
    if (size.state == KeyLookup::State::Found) {
        if (!size.value->is_text()) return incomplete();
        manifest.size_on_disk = parse_size_on_disk(size.value->text);
        // A present but unparsable size sets size_invalid; an absent one leaves both fields unset.
        manifest.size_invalid = !manifest.size_on_disk;
    }

    KeyLookup dir = find_key(app, "installdir");
    if (dir.state == KeyLookup::State::Conflict) return incomplete();
    if (dir.state == KeyLookup::State::Found) {
        if (!dir.value->is_text()) return incomplete();
        // An unusable folder name is dropped without failing the manifest.
        if (validate_install_dir(dir.value->text)) manifest.install_dir = dir.value->text;
    }

    KeyLookup name = find_key(app, "name");
    // Unlike the other fields, a repeated or block-valued name is ignored rather than treated as a
    // failure.
    if (name.state == KeyLookup::State::Found && name.value->is_text())
        manifest.name = clean_app_name(name.value->text);
    return manifest;
}

}  // namespace trelm::local
