#include "platform/shell/gtk/page_reply.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "app/text.h"

namespace trelm::platform {
namespace {

// Only the low 16 bits are written; larger code points arrive already split into surrogates by
// append_ascii_json.
void append_escape(std::string& out, char32_t unit) {
    static constexpr char hex[] = "0123456789abcdef";
    char escape[6] = {'\\', 'u', hex[(unit >> 12) & 0xF], hex[(unit >> 8) & 0xF], hex[(unit >> 4) & 0xF], hex[unit & 0xF]};
    out.append(escape, sizeof escape);
}

std::string_view opening(bool ok) { return ok ? "{\"ok\":" : "{\"error\":"; }

// A continuation byte has the form 10xxxxxx, so a cut just before one would split a character.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// write may take only part of the bytes, so this loops; EINTR retries, while an error or a
// zero-byte write gives false.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t step = write(fd, bytes.data(), bytes.size());
        if (step < 0 && errno == EINTR) continue;
        if (step <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(step));
    }
    return true;
}

}  // namespace

void append_ascii_json(std::string& out, std::string_view json) {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < json.size();) {
        if (static_cast<unsigned char>(json[i]) < 0x80) {
            ++i;
            continue;
        }
        out.append(json.data() + plain, i - plain);
        char32_t code = 0;
        i += app::decode_utf8(json.substr(i), code);
        if (code >= 0x10000) {
            code -= 0x10000;
            append_escape(out, 0xD800 + (code >> 10));
            append_escape(out, 0xDC00 + (code & 0x3FF));
        } else {
            append_escape(out, code);
        }
        plain = i;
    }
    out.append(json.data() + plain, json.size() - plain);
}

// The answer's ready text is moved out, so the answer must not be read again for it.
std::string reply_value(app::Answer& answer) {
    return answer.text ? std::move(*answer.text) : app::json_text(answer.value);
}

std::string page_reply_text(bool ok, std::string_view value, std::string_view command, std::size_t limit) {
    std::string text;
    // Escapes only lengthen the text, so an answer already past the limit is not copied at all.
    if (value.size() < limit) {
        // The reserve allows one extra thirty-second for escapes, plus the wrapper.
        text.reserve(value.size() + value.size() / 32 + 16);
        text += opening(ok);
        append_ascii_json(text, value);
        text += '}';
        // Escaping can push a value just under the limit past it, so the wrapped size is checked
        // again.
        if (text.size() <= limit) return text;
    }
    std::fprintf(stderr, "trelm : pont de la page : réponse de %.*s refusée : plus de %zu octets\n",
                 static_cast<int>(command.size()), command.data(), limit);
    return "{\"error\":" + app::json_text(app::Json(reply_too_large)) + "}";
}

std::string page_reply_text(app::Answer answer, std::string_view command, std::size_t limit) {
    return page_reply_text(answer.ok, reply_value(answer), command, limit);
}

int sealed_reply_file(bool ok, std::string_view value, std::size_t& length, std::size_t limit, std::size_t piece) {
    if (value.size() >= limit) return -1;
    int fd = memfd_create("trelm-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    std::string buffer(opening(ok));
    length = 0;
    bool written = true;
    for (std::size_t start = 0; written && start < value.size();) {
        // A piece never ends inside a character, so it escapes exactly as the whole would.
        std::size_t end = std::min(value.size(), start + piece);
        std::size_t back = end;
        while (back > start && back < value.size() && is_continuation(value[back])) --back;
        if (back > start)
            end = back;
        else
            while (end < value.size() && is_continuation(value[end])) ++end;
        append_ascii_json(buffer, value.substr(start, end - start));
        start = end;
        if (start == value.size()) buffer += '}';
        // length counts every byte written, and passing the limit stops writing, so the file is
        // dropped.
        length += buffer.size();
        written = length <= limit && write_all(fd, buffer);
        buffer.clear();
    }
    // With an empty value the loop never runs and the buffer still holds the opening.
    if (written && value.empty()) {
        buffer += '}';
        length = buffer.size();
        written = write_all(fd, buffer);
    }
    // The seals keep the mapped content from changing; a failure closes the file.
    if (!written || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace trelm::platform
