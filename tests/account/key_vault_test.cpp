// The key vault over an in-memory secure store: the key's form, what a read makes of what is
// stored, the read-back of every write, and the diagnostic lines (which never hold a key).
#include <gtest/gtest.h>

#include "account/account.h"
#include "key_fixture.h"

namespace trelm::account {
namespace {

using platform::MemorySecretStore;
using platform::VaultError;
using platform::VaultErrorKind;
using Op = MemorySecretStore::Operation;
using Outcome = SecretRead::Outcome;
using testing::key_a;

TEST(ParseWebApiKey, AcceptsThirtyTwoHexDigitsAndNothingElse) {
    struct Case {
        std::string input;
        std::optional<std::string> key;
        const char* why;
    };
    const std::string k = key_a;
    // Parsing trims ASCII and Unicode spaces at both ends and keeps letter case, then needs
    // exactly 32 hex digits. Anything else fails, including a space inside or a non-ASCII digit.
    const Case cases[] = {
        {k, k, "as typed, case kept"},
        {" \t" + k + "\r\n", k, "ASCII spaces"},
        {"\u00a0" + k + "\u3000", k, "no-break and ideographic spaces"},
        {"\u2028" + k + "\u202f", k, "line separator, narrow no-break space"},
        {k.substr(1), std::nullopt, "31 digits"},
        {k + "0", std::nullopt, "33 digits"},
        {k.substr(1) + "g", std::nullopt, "letter beyond f"},
        {k.substr(0, 16) + " " + k.substr(17), std::nullopt, "space inside"},
        {k.substr(1) + "\u00e9", std::nullopt, "32 bytes, not all hex"},
        {"", std::nullopt, "empty"},
        {k.substr(0, 31) + "\xef\xbc\x90", std::nullopt, "fullwidth digit"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_web_api_key(c.input);
        ASSERT_EQ(parsed.ok(), c.key.has_value()) << c.why;
        if (c.key) {
            EXPECT_EQ(parsed.value().view(), *c.key) << c.why;
        } else {
            // Every refusal carries the same kind and the same fixed message, whatever was wrong
            // with the input.
            EXPECT_EQ(parsed.error().kind, app::ErrorKind::InvalidApiKey) << c.why;
            EXPECT_EQ(parsed.error().message, messages::invalid_api_key) << c.why;
        }
    }
}

TEST(SecretBuffer, MovesWithoutCopyAndComparesWholeBytes) {
    Secret a("abc");
    Secret b = std::move(a);
    // After the move only b holds the bytes, and a reports empty.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "abc");
    EXPECT_TRUE(same_secret(b, Secret("abc")));
    EXPECT_FALSE(same_secret(b, Secret("abd")));
    // Comparison covers length as well as bytes, so a prefix such as "abc" against "abcd" is not
    // the same secret.
    EXPECT_FALSE(same_secret(b, Secret("abcd")));
    b.wipe();
    EXPECT_TRUE(b.empty());
    std::string text = "clé";
    // wipe_text also empties a plain string, here one with a multibyte character.
    wipe_text(text);
    EXPECT_TRUE(text.empty());
}

struct VaultRig {
    std::shared_ptr<MemorySecretStore> secure = std::make_shared<MemorySecretStore>();
    KeyVault vault{secure};
};

TEST(KeyVaultRead, StoredBytesGiveFoundOrAbsent) {
    struct Case {
        std::string stored;
        Outcome outcome;
        std::string line;  // the diagnostic line expected, "" for none
        const char* why;
    };
    const std::string k = key_a;
    const Case cases[] = {
        {k, Outcome::KeyFound, "", "a key"},
        {"  " + k + "\n", Outcome::KeyFound, "", "spaces around"},
        {k.substr(1), Outcome::KeyAbsent, "", "31 digits: no line"},
        {"\xff\xfe" + k.substr(2), Outcome::KeyAbsent,
         "trelm : coffre : lecture : contenu illisible (encodage)\n", "not UTF-8"},
    };
    // A read applies the key's form to what is stored. Surrounding spaces are trimmed. A wrong
    // length reads as absent with no line, while bytes that are not UTF-8 read as absent with an
    // encoding line.
    for (const auto& c : cases) {
        VaultRig rig;
        rig.secure->put_raw("steamgriddb-api-key", c.stored);
        ::testing::internal::CaptureStderr();
        SecretRead read = rig.vault.read_secret("steamgriddb-api-key");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read.outcome, c.outcome) << c.why;
        if (c.outcome == Outcome::KeyFound) {
            EXPECT_EQ(read.key.view(), k) << c.why;
        }
        // An empty expected line means stderr must stay fully empty.
        EXPECT_EQ(err, c.line) << c.why;
    }
}

TEST(KeyVaultRead, StoreFailuresAreLoggedWithTheirCategory) {
    struct Case {
        VaultError error;
        Outcome outcome;
        std::string line;
    };
    const Case cases[] = {
        {{VaultErrorKind::EntryMissing, {}}, Outcome::KeyAbsent, ""},
        {{VaultErrorKind::AccessRefused, "collection verrouillée"}, Outcome::StoreFailed,
         "trelm : coffre : lecture : accès au coffre refusé (collection verrouillée)\n"},
        {{VaultErrorKind::SystemFailure, "délai dépassé"}, Outcome::StoreFailed,
         "trelm : coffre : lecture : échec du système (délai dépassé)\n"},
        {{VaultErrorKind::AmbiguousEntry, {}}, Outcome::StoreFailed, "trelm : coffre : lecture : entrée ambiguë\n"},
        {{VaultErrorKind::UnreadableFormat, {}}, Outcome::KeyAbsent,
         "trelm : coffre : lecture : contenu illisible (format)\n"},
        {{VaultErrorKind::NoStore, "pas de bus", true}, Outcome::StoreFailed,
         "trelm : coffre : création de l'entrée : aucun coffre\n"},
    };
    // A missing entry is a silent absence. Refused access, a system failure and an ambiguous entry
    // are logged failures, with any detail in parentheses. An unreadable format is logged but
    // still read as absent.
    for (const auto& c : cases) {
        VaultRig rig;
        rig.secure->put_raw("steamgriddb-api-key", key_a);
        // The failure hits the read's lookup. Even so, NoStore with its third field set is logged
        // under the entry-creation stage rather than the read stage.
        rig.secure->inject_failure(Op::Lookup, c.error);
        ::testing::internal::CaptureStderr();
        SecretRead read = rig.vault.read_secret("steamgriddb-api-key");
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read.outcome, c.outcome) << c.line;
        EXPECT_EQ(err, c.line);
    }
}

TEST(KeyVaultWrite, StoresOneItemNamedByItsEntryAndReadsItBack) {
    VaultRig rig;
    // The Steam key's entry is the fixed prefix plus the account, and its label is that entry plus
    // ".trelm". The write reads the value back once.
    ASSERT_TRUE(rig.vault.write_steam_key(testing::steam_a, Secret(key_a)));
    EXPECT_EQ(rig.secure->item_count(), 1u);
    std::string entry = std::string("steam-web-api-key:") + testing::steam_a;
    EXPECT_EQ(rig.secure->raw(entry)->view(), key_a);
    EXPECT_EQ(*rig.secure->label(entry), entry + ".trelm");
    EXPECT_EQ(rig.secure->calls(Op::Lookup), 1);
    // Rewriting replaces the secret and keeps the item.
    ASSERT_TRUE(rig.vault.write_steam_key(testing::steam_a, Secret(testing::key_b)));
    EXPECT_EQ(rig.secure->item_count(), 1u);
    EXPECT_EQ(rig.secure->raw(entry)->view(), testing::key_b);
}

TEST(KeyVaultWrite, AFailedReadBackRemovesTheEntry) {
    struct Case {
        std::function<void(MemorySecretStore&)> fault;
        std::string line;
        const char* why;
    };
    const Case cases[] = {
        {[](MemorySecretStore& s) { s.replace_next_lookup(std::string(testing::key_b)); },
         "trelm : coffre : relecture : la clé relue diffère ou manque\n", "other bytes"},
        {[](MemorySecretStore& s) { s.replace_next_lookup(std::nullopt); },
         "trelm : coffre : relecture : la clé relue diffère ou manque\n", "lost"},
        {[](MemorySecretStore& s) { s.replace_next_lookup(std::string(key_a).substr(1)); },
         "trelm : coffre : relecture : la clé relue diffère ou manque\n", "cut short"},
        {[](MemorySecretStore& s) { s.inject_failure(Op::Lookup, {VaultErrorKind::SystemFailure, "x"}); },
         "trelm : coffre : lecture : échec du système (x)\n", "read failed: its own line only"},
    };
    // Each fault spoils the read-back that follows the store. A different, missing or shortened
    // key gives the read-back line, while a failed read gives only its own read line. Either way
    // the write returns false and the stored item is removed.
    for (const auto& c : cases) {
        VaultRig rig;
        c.fault(*rig.secure);
        ::testing::internal::CaptureStderr();
        bool written = rig.vault.write_secret("steamgriddb-api-key", Secret(key_a));
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(written) << c.why;
        EXPECT_EQ(rig.secure->item_count(), 0u) << c.why;
        EXPECT_EQ(err, c.line) << c.why;
        // No diagnostic line may contain the key text itself.
        EXPECT_EQ(err.find(key_a), std::string::npos);
    }
}

TEST(KeyVaultWrite, RefusalsAreLoggedAsWriteOrEntry) {
    struct Case {
        VaultError error;
        std::string line;
    };
    const Case cases[] = {
        {{VaultErrorKind::AccessRefused, "invite refusée"}, "trelm : coffre : écriture : accès au coffre refusé (invite refusée)\n"},
        {{VaultErrorKind::NoStore, "pas de bus", true}, "trelm : coffre : création de l'entrée : aucun coffre\n"},
        {{VaultErrorKind::ValueTooLong, {}}, "trelm : coffre : écriture : valeur trop longue\n"},
    };
    for (const auto& c : cases) {
        VaultRig rig;
        rig.secure->inject_failure(Op::Store, c.error);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(rig.vault.write_secret("steamgriddb-api-key", Secret(key_a)));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        // A refused store ends the write before any read-back, so no lookup is counted. NoStore is
        // again logged at the entry-creation stage.
        EXPECT_EQ(rig.secure->calls(Op::Lookup), 0);
    }
}

TEST(KeyVaultDelete, MissingIsSuccessOtherFailuresAreLogged) {
    VaultRig rig;
    ::testing::internal::CaptureStderr();
    // Deleting an entry that was never written counts as success and logs nothing.
    EXPECT_TRUE(rig.vault.delete_steam_key(testing::steam_a));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    rig.secure->put_raw("steamgriddb-api-key", key_a);
    rig.secure->inject_failure(Op::Delete, {VaultErrorKind::Unsupported, {}});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rig.vault.delete_secret("steamgriddb-api-key"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "trelm : coffre : suppression : opération non prise en charge\n");
    // The injected failure covered only the previous call, so this delete succeeds and empties the
    // store.
    EXPECT_TRUE(rig.vault.delete_secret("steamgriddb-api-key"));
    EXPECT_EQ(rig.secure->item_count(), 0u);
}

TEST(KeyVaultUnavailable, EveryOperationFailsAsNoStore) {
    KeyVault vault(platform::make_unavailable_store());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vault.write_steam_key(testing::steam_a, Secret(key_a)));
    EXPECT_EQ(vault.read_steam_key(testing::steam_a).outcome, Outcome::StoreFailed);
    EXPECT_FALSE(vault.delete_steam_key(testing::steam_a));
    std::string err = ::testing::internal::GetCapturedStderr();
    // Each of the three operations fails and logs the same entry-creation line once, giving
    // exactly three lines.
    EXPECT_EQ(err, std::string() +
                       "trelm : coffre : création de l'entrée : aucun coffre\n"
                       "trelm : coffre : création de l'entrée : aucun coffre\n"
                       "trelm : coffre : création de l'entrée : aucun coffre\n");
}

}  // namespace
}  // namespace trelm::account
