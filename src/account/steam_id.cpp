// Steam ID parsing. Comparisons ignore ASCII case only; digits must be ASCII; the number must
// fall in the individual-account range that starts at 76561197960265729.
#include <cstdint>
#include <vector>

#include "account/account.h"
#include "app/text.h"

namespace trelm::account {
namespace {

using app::CommandError;
using app::ErrorKind;

// The first individual account; check_number accepts values from here up to, but not including,
// first_steam_id + steam_id_span.
constexpr std::uint64_t first_steam_id = 76561197960265729ull;
constexpr std::uint64_t steam_id_span = 4294967295ull;

// Each refusal picks one user-facing message, and every one of them carries the InvalidSteamId
// kind.
enum class Refusal { Empty, Incomplete, DigitsOnly, NoProfileNumber, CustomName, NotSteamAccount };

CommandError refusal(Refusal why) {
    std::string message;
    switch (why) {
    case Refusal::Empty:
        message = "Saisissez votre identifiant Steam : le numéro à 17 chiffres de votre profil, ou "
                  "l’adresse de votre page de profil.";
        break;
    case Refusal::Incomplete:
        message = "Identifiant incomplet : il doit compter 17 chiffres. Vous pouvez aussi coller "
                  "l’adresse de votre page de profil.";
        break;
    case Refusal::DigitsOnly:
        message = "Cet identifiant n’est pas valide : il ne doit contenir que des chiffres. Vous "
                  "pouvez aussi coller l’adresse de votre page de profil.";
        break;
    case Refusal::NoProfileNumber:
        message = "Cette adresse ne contient pas de numéro de profil. Saisissez le numéro à 17 "
                  "chiffres, ou une adresse de la forme ";
        // The host is spliced into the message so the sample address names the same host that
        // validate_steam_id looks for.
        message += profile_host;
        message += "/profiles/ suivie de ce numéro.";
        break;
    case Refusal::CustomName:
        message = "Cette adresse utilise un nom personnalisé et ne contient pas votre numéro. "
                  "Saisissez le numéro à 17 chiffres de votre profil, ou une adresse de la forme ";
        message += profile_host;
        message += "/profiles/ suivie de ce numéro.";
        break;
    case Refusal::NotSteamAccount:
        message = "Cet identifiant n’est pas valide : il doit compter 17 chiffres et être celui "
                  "d’un compte Steam. Vous pouvez aussi coller l’adresse de votre page de profil.";
        break;
    }
    return CommandError{ErrorKind::InvalidSteamId, std::move(message)};
}

}  // namespace

// One table of White_Space for every name Trelm judges.
std::string_view trim_white_space(std::string_view text) { return app::trim_white_space(text); }

namespace {

// substr clamps to the text, so a text shorter than the prefix simply does not match.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool all_ascii_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Order matters: any non-digit comes first and gives the caller's refusal, so '7656x' reports
// digits rather than length; then fewer than 17 digits is incomplete and more than 17 is not an
// account. Seventeen digits stay below 10^17, so the value fits in 64 bits.
app::CommandResult<std::string> check_number(std::string_view candidate, Refusal not_digits) {
    if (!all_ascii_digits(candidate)) return fail(refusal(not_digits));
    if (candidate.size() < 17) return fail(refusal(Refusal::Incomplete));
    if (candidate.size() > 17) return fail(refusal(Refusal::NotSteamAccount));
    std::uint64_t value = 0;
    for (char c : candidate) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Unsigned subtraction wraps for values below the first account: 76561197960265728 gives 2^64
    // - 1 and is refused, while 76561197960265729 gives 0 and passes.
    if (value - first_steam_id >= steam_id_span) return fail(refusal(Refusal::NotSteamAccount));
    return std::string(candidate);
}

}  // namespace

app::CommandResult<std::string> validate_steam_id(std::string_view input) {
    std::string_view trimmed = trim_white_space(input);
    if (trimmed.empty()) return fail(refusal(Refusal::Empty));

    // The lowered copy serves only to match the scheme, www and host in any case; a bare number is
    // checked from the trimmed original.
    std::string lowered(trimmed);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

    std::string_view rest = lowered;
    if (starts_with(rest, "https://"))
        rest.remove_prefix(8);
    else if (starts_with(rest, "http://"))
        rest.remove_prefix(7);
    if (starts_with(rest, "www.")) rest.remove_prefix(4);
    // Anything that is not an address on the profile host is read as a bare number, so an address
    // on another host is refused as containing non-digits.
    if (!starts_with(rest, profile_host)) return check_number(trimmed, Refusal::DigitsOnly);

    rest.remove_prefix(profile_host.size());
    // Query and fragment are dropped, then up to two non-empty path pieces are gathered; doubled
    // or trailing slashes are skipped, so '/profiles//76561197960265729/?l=fr' gives 'profiles'
    // and the number.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::vector<std::string_view> pieces;
    while (!rest.empty() && pieces.size() < 2) {
        std::size_t slash = rest.find('/');
        std::string_view piece = rest.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (pieces.size() < 2) return fail(refusal(Refusal::NoProfileNumber));
    // An /id/ address names a custom profile and holds no number, so it gets its own refusal.
    if (pieces[0] == "id") return fail(refusal(Refusal::CustomName));
    if (pieces[0] != "profiles") return fail(refusal(Refusal::NoProfileNumber));
    // Inside an address, a piece that is not all digits is reported as a missing profile number.
    return check_number(pieces[1], Refusal::NoProfileNumber);
}

}  // namespace trelm::account
