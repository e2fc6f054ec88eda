// Every input form a person may type or paste, with the message it must get.
#include <gtest/gtest.h>

#include "account/account.h"

namespace {

using trelm::account::validate_steam_id;

// message_start maps each failure outcome to the opening words its message must have. Accepted
// falls to the default and maps to an empty prefix.
enum class Outcome { Accepted, Empty, Incomplete, DigitsOnly, NoProfileNumber, CustomName, NotSteam };

const char* message_start(Outcome outcome) {
    switch (outcome) {
    case Outcome::Empty: return "Saisissez votre identifiant Steam : le numéro à 17 chiffres";
    case Outcome::Incomplete: return "Identifiant incomplet : il doit compter 17 chiffres.";
    case Outcome::DigitsOnly: return "Cet identifiant n’est pas valide : il ne doit contenir que des chiffres.";
    case Outcome::NoProfileNumber: return "Cette adresse ne contient pas de numéro de profil.";
    case Outcome::CustomName: return "Cette adresse utilise un nom personnalisé";
    case Outcome::NotSteam: return "Cet identifiant n’est pas valide : il doit compter 17 chiffres et être celui d’un compte Steam.";
    default: return "";
    }
}

struct Case {
    std::string input;
    Outcome outcome;
    std::string steam_id;  // when accepted
};

TEST(SteamId, EveryInputForm) {
    const std::string first = "76561197960265729";
    const std::string last = "76561202255233023";  // first + 4294967294
    // Bare numbers are trimmed of ASCII and Unicode spaces and accepted only from first to last
    // inclusive. One below or one above is NotSteam, 16 digits is Incomplete and 18 digits is
    // NotSteam. A sign, an inner space or fullwidth digits give DigitsOnly, and an input that is
    // empty or only spaces gives Empty.
    const std::vector<Case> cases = {
        {first, Outcome::Accepted, first},
        {" \t\n" + first + "\r\n ", Outcome::Accepted, first},
        {"\u00a0" + first + "\u3000", Outcome::Accepted, first},
        {last, Outcome::Accepted, last},
        {"76561197960265728", Outcome::NotSteam, ""},
        {"76561202255233024", Outcome::NotSteam, ""},
        {"7656119796026572", Outcome::Incomplete, ""},
        {"765611979602657290", Outcome::NotSteam, ""},
        {"99999999999999999", Outcome::NotSteam, ""},
        {"+76561197960265729", Outcome::DigitsOnly, ""},
        {"76561197 960265729", Outcome::DigitsOnly, ""},
        {"\uff17\uff16\uff15\uff16\uff11\uff11\uff19\uff17\uff19\uff16\uff10\uff12\uff16\uff15\uff17\uff12\uff19",
         Outcome::DigitsOnly, ""},
        {"", Outcome::Empty, ""},
        {" \t\u00a0 ", Outcome::Empty, ""},
        {"https://steamcommunity.com/profiles/76561197960265729", Outcome::Accepted, first},
        {"http://steamcommunity.com/profiles/76561197960265729", Outcome::Accepted, first},
        {"steamcommunity.com/profiles/76561197960265729", Outcome::Accepted, first},
        {"https://www.steamcommunity.com/profiles/76561197960265729/", Outcome::Accepted, first},
        {"HTTPS://WWW.SteamCommunity.COM/PROFILES/76561197960265729", Outcome::Accepted, first},
        {"steamcommunity.com//profiles//76561197960265729//", Outcome::Accepted, first},
        {"steamcommunity.com/profiles/76561197960265729?l=french", Outcome::Accepted, first},
        {"steamcommunity.com/profiles/76561197960265729#top", Outcome::Accepted, first},
        {"steamcommunity.com/profiles/76561197960265729/games", Outcome::Accepted, first},
        {"https://steamcommunity.com/id/someone", Outcome::CustomName, ""},
        {"https://steamcommunity.com/ID/Someone/", Outcome::CustomName, ""},
        {"https://steamcommunity.com/id/", Outcome::NoProfileNumber, ""},
        {"https://steamcommunity.com/profiles/", Outcome::NoProfileNumber, ""},
        {"https://steamcommunity.com/groups/x", Outcome::NoProfileNumber, ""},
        {"https://steamcommunity.com", Outcome::NoProfileNumber, ""},
        {"https://steamcommunity.com/profiles/123", Outcome::Incomplete, ""},
        {"https://steamcommunity.com/profiles/7656119796026572x", Outcome::NoProfileNumber, ""},
        {"https://steamcommunity.com/profiles/765611979602657290", Outcome::NotSteam, ""},
        {"ftp://steamcommunity.com/profiles/76561197960265729", Outcome::DigitsOnly, ""},
        {"https://fr.steamcommunity.com/profiles/76561197960265729", Outcome::DigitsOnly, ""},
        {"\xff\xfe", Outcome::DigitsOnly, ""},
    };
    // Profile addresses are accepted with or without http, https or www, in any letter case, with
    // doubled or trailing slashes, and with a query, fragment or further path. /id/ with a name is
    // CustomName. A missing or non-numeric profile number is NoProfileNumber, and a short number
    // is Incomplete.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Another scheme, a subdomain other than www, or bytes that are not UTF-8 are not taken as
        // addresses and fall to DigitsOnly.
        auto result = validate_steam_id(c.input);
        if (c.outcome == Outcome::Accepted) {
            // On an unexpected refusal the message is printed, to show which rule fired.
            ASSERT_TRUE(result.ok()) << result.error().message;
            EXPECT_EQ(result.value(), c.steam_id);
            continue;
        }
        ASSERT_FALSE(result.ok());
        // Every refusal carries the InvalidSteamId kind, so only the message tells the outcomes
        // apart.
        EXPECT_EQ(result.error().kind, trelm::app::ErrorKind::InvalidSteamId);
        // rfind from position 0 can match only at the start, so this checks that the message
        // begins with the expected opening words.
        EXPECT_EQ(result.error().message.rfind(message_start(c.outcome), 0), 0u) << result.error().message;
    }
}

TEST(SteamId, AddressMessagesNameTheProfileHost) {
    auto custom = validate_steam_id("steamcommunity.com/id/x");
    ASSERT_FALSE(custom.ok());
    // These full texts name the host and the profiles path to type, so the two address messages
    // are compared whole.
    EXPECT_EQ(custom.error().message,
              "Cette adresse utilise un nom personnalisé et ne contient pas votre numéro. Saisissez le "
              "numéro à 17 chiffres de votre profil, ou une adresse de la forme "
              "steamcommunity.com/profiles/ suivie de ce numéro.");
    auto none = validate_steam_id("steamcommunity.com/");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "Cette adresse ne contient pas de numéro de profil. Saisissez le numéro à 17 chiffres, "
              "ou une adresse de la forme steamcommunity.com/profiles/ suivie de ce numéro.");
}

}  // namespace
