#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Lock-free queue for exactly one producer thread and one consumer thread.
// One of the N + 1 slots always stays empty, so that "full" and "empty" can be
// told apart from the two indices alone.
template <typename T, std::size_t N>
class fixed_spsc_queue {
    static_assert(N > 0 && N < UINT32_MAX, "capacity must fit the 32-bit indices");

public:
    fixed_spsc_queue() noexcept : storage_ptr_(storage_) {}
    // The storage pointer refers to the object's own storage.
    fixed_spsc_queue(const fixed_spsc_queue&) = delete;
    fixed_spsc_queue& operator=(const fixed_spsc_queue&) = delete;

    // Producer side. False when N elements are waiting; nothing is stored then.
    bool push(const T& value) noexcept
    {
        const std::uint32_t write = write_index_.load(std::memory_order_relaxed);
        const std::uint32_t next = Advance(write);
        if (next == read_index_.load(std::memory_order_acquire)) {
            return false;
        }
        storage_ptr_[write] = value;
        write_index_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. False when nothing is waiting.
    bool pop(T& value) noexcept
    {
        const std::uint32_t read = read_index_.load(std::memory_order_relaxed);
        if (read == write_index_.load(std::memory_order_acquire)) {
            return false;
        }
        value = storage_ptr_[read];
        read_index_.store(Advance(read), std::memory_order_release);
        return true;
    }

    // Consumer side.
    void clear() noexcept
    {
        T discarded{};
        while (pop(discarded)) {
        }
    }

    // Consumer side; a producer may add elements right after the answer.
    bool empty() const noexcept
    {
        return read_index_.load(std::memory_order_relaxed) == write_index_.load(std::memory_order_acquire);
    }

    static constexpr std::size_t capacity() noexcept { return N; }

private:
    std::uint32_t Advance(std::uint32_t index) const noexcept { return index + 1 == slot_count_ ? 0 : index + 1; }

    std::atomic<std::uint32_t> write_index_{0};
    std::atomic<std::uint32_t> read_index_{0};
    const std::uint32_t slot_count_ = static_cast<std::uint32_t>(N + 1);
    T* const storage_ptr_;
    T storage_[N + 1]{};
};
