// The zip records the native engine writes, in PKWARE's APPNOTE layout: each record's signature,
// size and field offsets by name, and a fixed-size record filled field by field (little-endian;
// a field not set stays zero).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::xlsx::native::zip {

// Local file header, followed by the entry's name and extra field.
inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr size_t kLocalHeaderSize = 30;
inline constexpr size_t kLdhSigOfs = 0;
inline constexpr size_t kLdhVersionNeededOfs = 4;
inline constexpr size_t kLdhFlagsOfs = 6;
inline constexpr size_t kLdhMethodOfs = 8;
inline constexpr size_t kLdhTimeOfs = 10;
inline constexpr size_t kLdhDateOfs = 12;
inline constexpr size_t kLdhCrc32Ofs = 14;
inline constexpr size_t kLdhCompressedSizeOfs = 18;
inline constexpr size_t kLdhSizeOfs = 22;
inline constexpr size_t kLdhNameLengthOfs = 26;
inline constexpr size_t kLdhExtraLengthOfs = 28;

// Central directory file header, followed by the entry's name and extra field.
inline constexpr uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr size_t kCentralHeaderSize = 46;
inline constexpr size_t kCdhSigOfs = 0;
inline constexpr size_t kCdhVersionMadeByOfs = 4;
inline constexpr size_t kCdhVersionNeededOfs = 6;
inline constexpr size_t kCdhFlagsOfs = 8;
inline constexpr size_t kCdhMethodOfs = 10;
inline constexpr size_t kCdhTimeOfs = 12;
inline constexpr size_t kCdhDateOfs = 14;
inline constexpr size_t kCdhCrc32Ofs = 16;
inline constexpr size_t kCdhCompressedSizeOfs = 20;
inline constexpr size_t kCdhSizeOfs = 24;
inline constexpr size_t kCdhNameLengthOfs = 28;
inline constexpr size_t kCdhExtraLengthOfs = 30;
inline constexpr size_t kCdhCommentLengthOfs = 32;
inline constexpr size_t kCdhDiskStartOfs = 34;
inline constexpr size_t kCdhInternalAttributesOfs = 36;
inline constexpr size_t kCdhExternalAttributesOfs = 38;
inline constexpr size_t kCdhLocalHeaderOfs = 42;

// End of central directory record.
inline constexpr uint32_t kEndOfDirectorySig = 0x06054b50;
inline constexpr size_t kEndOfDirectorySize = 22;
inline constexpr size_t kEcdhSigOfs = 0;
inline constexpr size_t kEcdhDiskOfs = 4;
inline constexpr size_t kEcdhDirectoryDiskOfs = 6;
inline constexpr size_t kEcdhEntriesOnDiskOfs = 8;
inline constexpr size_t kEcdhEntriesOfs = 10;
inline constexpr size_t kEcdhDirectorySizeOfs = 12;
inline constexpr size_t kEcdhDirectoryOfs = 16;
inline constexpr size_t kEcdhCommentLengthOfs = 20;

// ZIP64 end of central directory record; its size field counts the bytes after that field.
inline constexpr uint32_t kZip64EndOfDirectorySig = 0x06064b50;
inline constexpr size_t kZip64EndOfDirectorySize = 56;
inline constexpr size_t kZip64EcdhSigOfs = 0;
inline constexpr size_t kZip64EcdhRecordSizeOfs = 4;
inline constexpr size_t kZip64EcdhVersionMadeByOfs = 12;
inline constexpr size_t kZip64EcdhVersionNeededOfs = 14;
inline constexpr size_t kZip64EcdhDiskOfs = 16;
inline constexpr size_t kZip64EcdhDirectoryDiskOfs = 20;
inline constexpr size_t kZip64EcdhEntriesOnDiskOfs = 24;
inline constexpr size_t kZip64EcdhEntriesOfs = 32;
inline constexpr size_t kZip64EcdhDirectorySizeOfs = 40;
inline constexpr size_t kZip64EcdhDirectoryOfs = 48;

// ZIP64 end of central directory locator.
inline constexpr uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr size_t kZip64LocatorSize = 20;
inline constexpr size_t kZip64LocatorSigOfs = 0;
inline constexpr size_t kZip64LocatorRecordDiskOfs = 4;
inline constexpr size_t kZip64LocatorRecordOfs = 8;
inline constexpr size_t kZip64LocatorDisksOfs = 16;

// An extra field: its id and the size of its data, then the data.
inline constexpr size_t kExtraHeaderSize = 4;
inline constexpr size_t kExtraIdOfs = 0;
inline constexpr size_t kExtraDataSizeOfs = 2;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
// The id of the padding field zip aligners write, which readers skip.
inline constexpr uint16_t kPaddingExtraId = 0xd935;
// A local header's ZIP64 extra field: both sizes, in this order.
inline constexpr size_t kZip64LocalExtraSize = kExtraHeaderSize + 16;
inline constexpr size_t kZip64LocalSizeOfs = 4;
inline constexpr size_t kZip64LocalCompressedSizeOfs = 12;

inline constexpr uint16_t kVersionDeflate = 20;
inline constexpr uint16_t kVersionZip64 = 45;
inline constexpr uint16_t kMethodDeflate = 8;
// A 16- or 32-bit field whose value is in the ZIP64 record.
inline constexpr uint16_t kMarker16 = 0xffff;
inline constexpr uint32_t kMarker32 = 0xffffffffU;

// One record of `Size` bytes, zero until its fields are set.
template <size_t Size>
class Record {
 public:
  void set16(size_t at, uint64_t value) { put(at, value, 2); }
  void set32(size_t at, uint64_t value) { put(at, value, 4); }
  void set64(size_t at, uint64_t value) { put(at, value, 8); }
  // Appends the record's first `size` bytes (all of them by default).
  void append_to(std::string& out, size_t size = Size) const {
    out.append(reinterpret_cast<const char*>(bytes_.data()), size);
  }

 private:
  void put(size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes_[at + i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
  }
  std::array<unsigned char, Size> bytes_{};
};

}  // namespace tarvik::xlsx::native::zip
