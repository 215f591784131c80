// Reads a fuzz input as a stream of bytes; past its end every byte reads as 0, so any input,
// however short, decodes to some call.
#ifndef VELBOXFILTER_TESTS_FUZZ_BYTE_READER_H
#define VELBOXFILTER_TESTS_FUZZ_BYTE_READER_H

#include <cstddef>
#include <cstdint>

#include "support/bits.h"

namespace vbf_test {

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool exhausted() const { return pos_ >= size_; }
  // Eight bytes, least significant first, as the bits of a double (NaN payloads included).
  double raw_double() {
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= std::uint64_t{byte()} << (8 * i);
    return double_from_bits(bits);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace vbf_test

#endif
