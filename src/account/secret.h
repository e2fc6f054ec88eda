// A key in memory: one heap buffer, moved but never copied by accident, overwritten with zeros
// when it is dropped, replaced or wiped. Copies are explicit (`copy`), so every place that
// duplicates a key says so.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace trelm::account {

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string_view text) : size_(text.size()) {
        if (size_ == 0) return;
        data_ = new char[size_];
        std::memcpy(data_, text.data(), size_);
    }
    Secret(Secret&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    Secret copy() const { return Secret(view()); }
    std::string_view view() const { return {data_ ? data_ : "", size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void wipe() {
        if (data_) {
            sodium_memzero(data_, size_);
            delete[] data_;
        }
        data_ = nullptr;
        size_ = 0;
    }

    // Same length and same bytes; the comparison time does not depend on where they differ.
    friend bool same_secret(const Secret& a, const Secret& b) {
        if (a.size_ != b.size_) return false;
        return a.size_ == 0 || sodium_memcmp(a.data_, b.data_, a.size_) == 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

// Overwrites a text that held a key (a decoded argument, a buffer from a library) and empties it.
inline void wipe_text(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

}  // namespace trelm::account
