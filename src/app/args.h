// Decoding of a command's argument object, key by key in the command's declared order. A value
// that cannot be decoded becomes the shell's plain-text refusal, never a CommandError:
// "invalid args `KEY` for command `NAME`: DETAIL".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/call.h"

namespace trelm::app {

enum class AccountSource : std::uint8_t { Demo, Steam };

std::string_view account_source_name(AccountSource source);

struct DecodeError {
    std::string text;  // the whole refusal, as the page receives it
};

template <typename T>
using Decoded = Result<T, DecodeError>;

class ArgReader {
public:
    ArgReader(std::string_view command, const Json& args);

    Decoded<std::string> text(std::string_view key) const;
    Decoded<std::optional<std::string>> optional_text(std::string_view key) const;
    Decoded<bool> flag(std::string_view key) const;
    Decoded<std::optional<bool>> optional_flag(std::string_view key) const;
    // Unsigned 32-bit numbers only: no sign, no fraction, no exponent form beyond the range.
    Decoded<std::uint32_t> app_id(std::string_view key) const;
    Decoded<std::vector<std::uint32_t>> app_ids(std::string_view key) const;
    Decoded<std::uint64_t> unsigned_number(std::string_view key) const;
    // `parse_account_source`: exactly "demo" or "steam".
    Decoded<AccountSource> source() const;
    // A page channel, sent as "__CHANNEL__:" and its callback number.
    Decoded<Channel> channel(std::string_view key, std::shared_ptr<ChannelPort> port) const;

private:
    // The value under key, null when missing; `missing` tells the two apart.
    const Json* find(std::string_view key) const;
    DecodeError refusal(std::string_view key, std::string_view detail) const;
    DecodeError missing(std::string_view key) const;

    std::string_view command_;
    const Json& args_;
};

// How the JSON reader describes a value it did not expect, e.g. "integer `5`".
std::string describe_json_value(const Json& value);

}  // namespace trelm::app
