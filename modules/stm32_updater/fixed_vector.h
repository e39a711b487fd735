#pragma once

#include <cstddef>
#include <span>

// Vector whose storage lives inside the object; it never allocates.
template <typename T, std::size_t N>
class fixed_vector {
public:
    fixed_vector() noexcept : begin_(storage_), end_(storage_) {}
    // begin_ and end_ point into the object's own storage.
    fixed_vector(const fixed_vector&) = delete;
    fixed_vector& operator=(const fixed_vector&) = delete;

    void clear() noexcept { end_ = begin_; }

    // False, storing nothing, when the vector is full.
    bool push_back(const T& value) noexcept
    {
        if (size() == N) {
            return false;
        }
        *end_++ = value;
        return true;
    }

    T* data() noexcept { return begin_; }
    const T* data() const noexcept { return begin_; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const noexcept { return end_ == begin_; }
    bool full() const noexcept { return size() == N; }
    static constexpr std::size_t capacity() noexcept { return N; }

    const T* begin() const noexcept { return begin_; }
    const T* end() const noexcept { return end_; }
    const T& operator[](std::size_t index) const noexcept { return begin_[index]; }
    std::span<const T> view() const noexcept { return {begin_, size()}; }

private:
    const std::size_t capacity_ = N;
    T* const begin_;
    T* end_;
    T storage_[N]{};
};
