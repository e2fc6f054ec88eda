// SemVer 2.0 read by hand (no locale, no regex) and its order. Build identifiers play no part in
// SemVer precedence; on a tie they are compared like pre-release identifiers, so that two
// different versions never count as equal and "0.3.0+2" is newer than "0.3.0".
#include <charconv>

#include "app_update/app_update.h"

namespace trelm::app_update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (!is_digit(c)) return false;
    return !text.empty();
}

std::optional<std::uint64_t> number(std::string_view text) {
    // Leading zeros are refused, so "0" passes and "01" fails; from_chars then fails on values
    // above 2^64-1, giving no number instead of a wrapped one.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> identifiers(std::string_view text, bool numeric_without_zeros) {
    std::vector<std::string> parts;
    for (;;) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // An empty identifier fails the whole text, so "1..0", "1.0." and an empty pre-release
        // after "-" are all rejected.
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_identifier_char(c)) return std::nullopt;
        // Only pre-release and core identifiers go through this check; build identifiers may keep
        // leading zeros such as "007".
        if (numeric_without_zeros && all_digits(part) && !number(part)) return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numeric identifiers by value and below alphanumeric ones; others in ASCII order.
int compare_identifier(const std::string& a, const std::string& b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Build identifiers may carry leading zeros: compare without them, then by length.
        std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
        std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
        // After the zeros are stripped, more digits means a larger value: "10" against "9" returns
        // 1 without comparing characters.
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        if (int c = x.compare(y)) return c < 0 ? -1 : 1;
        // Equal values with different zero padding still differ, the shorter first: "7" comes
        // before "007", so no two distinct identifiers compare equal.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return 0;
    }
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    // This is plain byte comparison, so uppercase letters sort before lowercase: "Z" comes before
    // "a".
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = compare_identifier(a[i], b[i])) return c;
    if (a.size() == b.size()) return 0;
    // When one list is a prefix of the other, the shorter comes first: ["alpha"] before ["alpha",
    // "1"].
    return a.size() < b.size() ? -1 : 1;
}

int compare_number(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer version;
    // The build is split off at the first "+" before any "-" is looked for, so a hyphen inside the
    // build, as in "1.0.0+a-b", stays in the build.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // Only the first hyphen of what remains splits off the pre-release, so "1.0.0-rc-1" has the
    // single pre-release identifier "rc-1".
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = identifiers(text, true);
    if (!core || core->size() != 3) return std::nullopt;
    auto major = number((*core)[0]);
    auto minor = number((*core)[1]);
    auto patch = number((*core)[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = compare_number(a.major, b.major)) return c;
    if (int c = compare_number(a.minor, b.minor)) return c;
    if (int c = compare_number(a.patch, b.patch)) return c;
    // A pre-release comes before its release.
    if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre_release, b.pre_release)) return c;
    // With build identifiers as the last tie-break, "0.3.0" against "0.3.0+2" compares an empty
    // list with ["2"] and returns -1.
    return compare_identifiers(a.build, b.build);
}

}  // namespace trelm::app_update
