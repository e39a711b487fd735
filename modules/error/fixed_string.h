#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// Fixed-capacity text that lives inside its owner and never allocates. What
// does not fit is cut, and the string remembers that it was cut.
template <std::size_t N>
class fixed_string {
public:
    fixed_string() noexcept { storage_[0] = '\0'; }
    fixed_string(const fixed_string&) noexcept = default;
    fixed_string& operator=(const fixed_string&) noexcept = default;
    ~fixed_string()
    {
        if (flags_ & kSecure) {
            wipe();
        }
    }

    // A null pointer counts as an empty text.
    fixed_string& append(const char* text) noexcept
    {
        return append_chars(text, text != nullptr ? std::strlen(text) : 0);
    }
    fixed_string& append(std::string_view text) noexcept { return append_chars(text.data(), text.size()); }
    fixed_string& append(char c) noexcept { return append_chars(&c, 1); }
    // Carries the other string's truncated mark over, even when all of it fits.
    template <std::size_t M>
    fixed_string& append(const fixed_string<M>& other) noexcept
    {
        append_chars(other.data(), other.size());
        if (other.is_truncated()) {
            flags_ |= kTruncated;
        }
        return *this;
    }

    const char* c_str() const noexcept { return storage_; }
    const char* data() const noexcept { return storage_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {storage_, size_}; }
    static constexpr std::size_t capacity() noexcept { return N; }

    bool is_truncated() const noexcept { return (flags_ & kTruncated) != 0; }
    bool is_secure() const noexcept { return (flags_ & kSecure) != 0; }
    // Wipe the storage when the string is destroyed.
    void set_secure() noexcept { flags_ |= kSecure; }

private:
    static constexpr std::uint8_t kTruncated = 0x01;
    static constexpr std::uint8_t kSecure = 0x02;

    fixed_string& append_chars(const char* text, std::size_t length) noexcept
    {
        if (length == 0) {
            return *this;
        }
        const std::size_t room = N - size_;
        const std::size_t count = length < room ? length : room;
        if (count < length) {
            flags_ |= kTruncated;
        }
        std::memmove(storage_ + size_, text, count);
        size_ += count;
        storage_[size_] = '\0';
        return *this;
    }

    void wipe() noexcept
    {
        // Volatile so that the stores are not dropped as dead.
        volatile char* p = storage_;
        for (std::size_t i = 0; i < N; ++i) {
            p[i] = '\0';
        }
        size_ = 0;
        flags_ &= static_cast<std::uint8_t>(~kTruncated);
    }

    std::size_t size_ = 0;
    std::uint8_t flags_ = 0;
    char storage_[N + 1];
};
