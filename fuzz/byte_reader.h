// Draws typed values from a fuzzer's input bytes. Plain C++, so the targets also build with
// g++ for the corpus replays that run in every test run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining_bytes() const { return size_ - pos_; }

    // A value in [low, high] from up to four bytes; `low` once the input is used up.
    template <typename Int>
    Int integral_in_range(Int low, Int high) {
        uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
        uint64_t raw = 0;
        for (int i = 0; i < 4 && pos_ < size_; ++i) raw = (raw << 8) | data_[pos_++];
        return static_cast<Int>(static_cast<uint64_t>(low) + (span == UINT64_MAX ? raw : raw % (span + 1)));
    }

    // Up to `max_length` bytes, ended early by a backslash that is not doubled (as libFuzzer's
    // own helper does), so the fuzzer can place the end of a string.
    std::string random_length_string(size_t max_length) {
        std::string out;
        while (pos_ < size_ && out.size() < max_length) {
            char c = static_cast<char>(data_[pos_++]);
            if (c == '\\' && pos_ < size_) {
                c = static_cast<char>(data_[pos_++]);
                if (c != '\\') break;
            }
            out += c;
        }
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};
