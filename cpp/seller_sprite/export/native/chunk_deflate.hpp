// Deflate of one piece of a zip entry at a time, so the pieces of an entry can be compressed on
// several threads and concatenated: each piece ends on a byte boundary, in a block that is not the
// stream's final one unless the piece is the entry's last. The result is one ordinary deflate
// stream per entry. Built on libdeflate when it was found at build time, else on zlib.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::xlsx::native {

// "libdeflate" or "zlib": what this build compresses with.
const char* deflate_backend_name() noexcept;

// The CRC-32 of `text` continued from `crc`, and the CRC-32 of two pieces joined.
uint32_t crc32_of(uint32_t crc, std::string_view text) noexcept;
uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_size) noexcept;

// One thread's compressor (not shared between threads).
class ChunkDeflater {
 public:
  // The most of the preceding text a piece may refer back to (deflate's window).
  static constexpr size_t kWindow = 32768;
#ifdef TARVIK_LIBDEFLATE
  static constexpr bool kRefersBack = false;  // each piece is compressed on its own
#else
  static constexpr bool kRefersBack = true;
#endif

  // `level` is zlib's (1 to 9). Throws std::bad_alloc when the compressor cannot be made.
  explicit ChunkDeflater(int level);
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;
  ~ChunkDeflater();

  // Appends to `out` the deflate blocks of `text`. `before` is the end of the text that precedes
  // it in the entry (at most kWindow bytes, empty for the first piece), which a backend may refer
  // back into. The final block of the stream when `last`. Throws std::bad_alloc.
  void deflate(std::string_view before, std::string_view text, bool last, std::string& out);

 private:
  int level_;
  void* compressor_ = nullptr;  // libdeflate's compressor, or zlib's z_stream
  void* walker_ = nullptr;      // libdeflate only: the inflate stream that finds the final block
  std::string scratch_;         // libdeflate only: room for the worst case, copied out in its size
};

}  // namespace tarvik::xlsx::native
