/*
 * Stores bytes, strings and string lists under 32-bit keys in memory that is read directly but
 * programmed one block at a time through a callback. The Write methods accept a key that is absent
 * or already holds the same value; the Replace methods demand the expected current value and
 * append a record that hides the old one. Lists are kept as joined strings. No index is cached:
 * each lookup and free count scans the area again, so the area has to show what the writer has
 * programmed.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "otp/otp_keys.h"
#include "otp/otp_result.h"

namespace otp {

// Key/value records in a one-time-programmable area of equal blocks. Records
// are only ever appended: each new one lies directly below the last, so the
// free blocks are the first ones and the newest record of a key is the first
// found. Strings are read as views into the area.
class IOtpHandler {
public:
    virtual Result<void> WriteString(std::uint32_t key, std::string_view value) = 0;
    virtual Result<std::string_view> ReadString(std::uint32_t key) const = 0;
    virtual Result<void> ReplaceString(std::uint32_t key, std::string_view value, std::string_view expected) = 0;
    virtual Result<void> WriteByte(std::uint32_t key, std::uint8_t value) = 0;
    virtual Result<std::uint8_t> ReadByte(std::uint32_t key) const = 0;
    virtual Result<void> ReplaceByte(std::uint32_t key, std::uint8_t value, std::uint8_t expected) = 0;
    virtual Result<void> WriteStringList(std::uint32_t key, std::span<const std::string_view> values) = 0;
    virtual Result<std::vector<std::string_view>> ReadStringList(std::uint32_t key) const = 0;
    virtual Result<void> ReplaceStringList(std::uint32_t key, std::span<const std::string_view> values,
                                           std::span<const std::string_view> expected) = 0;
    virtual std::size_t CountFreeBlocks() const = 0;

protected:
    // Protected and not virtual, so a handler cannot be deleted through this interface.
    ~IOtpHandler() = default;
};

namespace impl {

inline constexpr std::size_t kKeySize = 4;
inline constexpr std::byte kErased{0xFF};
inline constexpr char kListSeparator = '\n';

// The key as stored, least significant byte first.
constexpr std::array<std::byte, kKeySize> ToByteTuple(std::uint32_t key) noexcept
{
    // Key 0x11223344 is stored as 44 33 22 11, whatever the byte order of the processor.
    return {std::byte(key & 0xFF), std::byte((key >> 8) & 0xFF), std::byte((key >> 16) & 0xFF),
            std::byte((key >> 24) & 0xFF)};
}

inline std::string_view ToStringView(std::span<const std::byte> bytes) noexcept
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Items joined by one newline; an item holding a newline is refused.
inline Result<std::string> JoinList(std::span<const std::string_view> items)
{
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Without this check such an item would come back from SplitList as two.
        if (items[i].find(kListSeparator) != std::string_view::npos) {
            return kOtpInvalidListItem;
        }
        if (i != 0) {
            joined += kListSeparator;
        }
        joined += items[i];
    }
    return joined;
}

// Returns views into text, which must outlive them. Empty text gives no items, because found
// starts at 0 and the loop is not entered. A trailing separator gives a final empty item: for
// "a\n" found is 1 after the first round, still below 2, so a second round adds the empty rest.
inline std::vector<std::string_view> SplitList(std::string_view text)
{
    std::vector<std::string_view> items;
    std::size_t start = 0;
    std::size_t found = 0;
    while (found < text.size()) {
        found = text.find(kListSeparator, start);
        if (found == std::string_view::npos) {
            found = text.size();
        }
        items.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    return items;
}

}  // namespace impl

template <std::size_t BlockSize, std::size_t BlockCount>
class OtpHandler final : public IOtpHandler {
    static_assert(BlockSize > impl::kKeySize + 1, "a block holds a key and a value");
    // Program narrows the index to 8 bits; with 256 blocks the highest index is 255, which still
    // fits.
    static_assert(BlockCount <= 256, "block indices are 8-bit");

public:
    static constexpr std::size_t kBlockSize = BlockSize;
    static constexpr std::size_t kAreaSize = BlockSize * BlockCount;
    using Area = std::span<const std::byte, kAreaSize>;
    using Block = std::span<const std::byte, BlockSize>;
    // Programs one block at an index; 0 means done, anything else is the
    // writer's own error code.
    using BlockWriter = std::function<std::uint32_t(Block block, std::uint8_t index)>;

    // The area must stay valid for the handler's life. The handler reads it
    // but only ever writes through writer.
    OtpHandler(Area area, BlockWriter writer) : area_(area), writer_(std::move(writer)) {}

    // Writing a value that is already stored succeeds without using a block, so a repeated call is
    // harmless; a different value is refused. Values must not contain a NUL, since ReadString
    // stops at the first one and a later comparison would see a shorter text.
    Result<void> WriteString(std::uint32_t key, std::string_view value) override
    {
        if (const auto stored = ReadString(key)) {
            return *stored == value ? Result<void>() : Result<void>(kOtpValueMismatch);
        }
        return WriteStringRecord(key, value);
    }

    Result<std::string_view> ReadString(std::uint32_t key) const override
    {
        const auto index = Find(key);
        if (!index) {
            return kOtpNotFound;
        }
        // A string runs on through its continuation blocks up to the first NUL,
        // or to the end of the area.
        const auto rest = area_.subspan(*index * BlockSize + impl::kKeySize);
        const auto end = std::find(rest.begin(), rest.end(), std::byte{0});
        return impl::ToStringView(rest.first(static_cast<std::size_t>(end - rest.begin())));
    }

    // The new record is written even when value equals the stored one, so each successful call
    // uses up blocks. The old record stays where it is, and Find meets the new one first because
    // it lies at a lower index.
    Result<void> ReplaceString(std::uint32_t key, std::string_view value, std::string_view expected) override
    {
        const auto stored = ReadString(key);
        if (!stored) {
            return stored.error();
        }
        if (*stored != expected) {
            return kOtpUnexpectedValue;
        }
        return WriteStringRecord(key, value);
    }

    Result<void> WriteByte(std::uint32_t key, std::uint8_t value) override
    {
        if (const auto stored = ReadByte(key)) {
            return *stored == value ? Result<void>() : Result<void>(kOtpValueMismatch);
        }
        return WriteByteRecord(key, value);
    }

    // Records carry no type. Asked for the key of a string, this returns its first character, or 0
    // when the string is empty.
    Result<std::uint8_t> ReadByte(std::uint32_t key) const override
    {
        const auto index = Find(key);
        if (!index) {
            return kOtpNotFound;
        }
        return std::to_integer<std::uint8_t>(area_[*index * BlockSize + impl::kKeySize]);
    }

    Result<void> ReplaceByte(std::uint32_t key, std::uint8_t value, std::uint8_t expected) override
    {
        const auto stored = ReadByte(key);
        if (!stored) {
            return stored.error();
        }
        if (*stored != expected) {
            return kOtpUnexpectedValue;
        }
        return WriteByteRecord(key, value);
    }

    // The comparison with a stored list happens on the joined text, so the same items in another
    // order count as a different value.
    Result<void> WriteStringList(std::uint32_t key, std::span<const std::string_view> values) override
    {
        const auto joined = impl::JoinList(values);
        if (!joined) {
            return joined.error();
        }
        return WriteString(key, *joined);
    }

    Result<std::vector<std::string_view>> ReadStringList(std::uint32_t key) const override
    {
        const auto stored = ReadString(key);
        if (!stored) {
            return stored.error();
        }
        return impl::SplitList(*stored);
    }

    Result<void> ReplaceStringList(std::uint32_t key, std::span<const std::string_view> values,
                                   std::span<const std::string_view> expected) override
    {
        // Both lists are joined before anything is read or programmed, so a bad item in either
        // leaves the area untouched. When both are bad, the error of values is the one reported.
        const auto joined_values = impl::JoinList(values);
        const auto joined_expected = impl::JoinList(expected);
        if (!joined_values) {
            return joined_values.error();
        }
        if (!joined_expected) {
            return joined_expected.error();
        }
        return ReplaceString(key, *joined_values, *joined_expected);
    }

    // The count is also used as a position: as the free blocks are the first ones, it is the index
    // just above the highest free block. One byte other than 0xFF makes a block used.
    std::size_t CountFreeBlocks() const override
    {
        std::size_t free = 0;
        for (std::size_t i = 0; i < BlockCount; ++i) {
            const auto block = BlockAt(i);
            free += std::all_of(block.begin(), block.end(), [](std::byte b) { return b == impl::kErased; });
        }
        return free;
    }

    // Blocks a string of the given length takes: key, text and at least one NUL.
    static constexpr std::size_t BlocksForString(std::size_t length) noexcept
    {
        // With 16-byte blocks, 11 characters give 31 / 16 = 1 block, filled exactly by key, text
        // and NUL. With 12 characters it is 32 / 16 = 2, and the second block holds nothing but
        // zeros.
        return (impl::kKeySize + length + BlockSize) / BlockSize;
    }

private:
    Block BlockAt(std::size_t index) const { return area_.subspan(index * BlockSize).template first<BlockSize>(); }

    // Every block is examined, in index order, whatever it holds.
    std::optional<std::size_t> Find(std::uint32_t key) const
    {
        const auto stored = impl::ToByteTuple(key);
        for (std::size_t i = 0; i < BlockCount; ++i) {
            if (std::equal(stored.begin(), stored.end(), BlockAt(i).begin())) {
                return i;
            }
        }
        return std::nullopt;
    }

    Result<void> Program(const std::array<std::byte, BlockSize>& block, std::size_t index)
    {
        // The block is a local array of the calling method, so the writer must be finished with
        // the span, or have copied it, when it returns.
        const std::uint32_t code = writer_(Block(block), static_cast<std::uint8_t>(index));
        if (code != 0) {
            return WriteFailed(code);
        }
        return {};
    }

    Result<void> WriteByteRecord(std::uint32_t key, std::uint8_t value)
    {
        const std::size_t free = CountFreeBlocks();
        if (free == 0) {
            return kOtpNoSpace;
        }
        // Starts out as zeros, so the bytes behind the value are programmed as 0 and the block no
        // longer counts as free.
        std::array<std::byte, BlockSize> block{};
        const auto stored = impl::ToByteTuple(key);
        std::copy(stored.begin(), stored.end(), block.begin());
        block[impl::kKeySize] = std::byte{value};
        // In an erased area of 32 blocks the first record goes to index 31 and the next to 30.
        return Program(block, free - 1);
    }

    // The key block goes last, so a record interrupted by a writer failure
    // is never found.
    Result<void> WriteStringRecord(std::uint32_t key, std::string_view value)
    {
        // A 20-character string needs 40 / 16 = 2 blocks; with 32 free they are 30 and 31. Block
        // 31 is programmed first with characters 12 to 19 and eight zeros, then block 30 with the
        // key and characters 0 to 11. Reading starts at byte 484 and meets the NUL at 504.
        const std::size_t free = CountFreeBlocks();
        const std::size_t blocks = BlocksForString(value.size());
        if (blocks > free) {
            return kOtpNoSpace;
        }
        const auto stored = impl::ToByteTuple(key);
        // The decrement sits in the test because j is unsigned: the body sees blocks - 1 down to 0
        // and j never wraps inside it.
        for (std::size_t j = blocks; j-- > 0;) {
            std::array<std::byte, BlockSize> block{};
            std::size_t offset = 0;
            std::size_t from = 0;
            if (j == 0) {
                std::copy(stored.begin(), stored.end(), block.begin());
                offset = impl::kKeySize;
            } else {
                // Block 0 has room for BlockSize - 4 characters, so with 16-byte blocks block 1
                // starts at character 12 and block 2 at 28.
                from = BlockSize * j - impl::kKeySize;
            }
            // Stops at the end of the block or of the text, whichever comes first; the zeros left
            // behind the text are its terminator.
            for (std::size_t i = offset; i < BlockSize && from + (i - offset) < value.size(); ++i) {
                block[i] = static_cast<std::byte>(value[from + (i - offset)]);
            }
            // On failure the blocks already programmed stay used, so a retry finds fewer free ones
            // and places its record below them.
            if (auto result = Program(block, free - blocks + j); !result) {
                return result;
            }
        }
        return {};
    }

    Area area_;
    BlockWriter writer_;
};

using DeviceOtpHandler = OtpHandler<16ul, 32ul>;

}  // namespace otp
