// The two backends of ChunkDeflater. zlib primes each piece with the text before it and ends it
// with a sync flush. libdeflate compresses whole buffers only, each into a complete stream: a
// piece that is not the entry's last is then walked with zlib's inflate to find its final block,
// whose final bit is cleared, and an empty stored block brings it to a byte boundary.
#include "seller_sprite/export/native/chunk_deflate.hpp"

#include <zlib.h>

#include <new>
#include <stdexcept>

#ifdef TARVIK_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace tarvik::xlsx::native {

namespace {

z_stream* new_zlib_stream(bool inflating, int level) {
  auto* stream = new z_stream{};
  const int status = inflating ? inflateInit2(stream, -MAX_WBITS)
                               : deflateInit2(stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    delete stream;
    throw std::bad_alloc();
  }
  return stream;
}

#ifdef TARVIK_LIBDEFLATE
// Levels are zlib's. libdeflate's compress tighter than zlib's of the same number: on sheet XML
// its 5 makes about the size zlib's 6 makes, in three quarters of the time its 6 takes.
int libdeflate_level(int zlib_level) { return zlib_level > 1 ? zlib_level - 1 : zlib_level; }

// The empty stored block that ends a piece on a byte boundary: its length and the length's
// complement, after the 3 header bits (all zero: not final, stored) and the padding.
constexpr char kEmptyStoredLengths[] = {'\x00', '\x00', '\xff', '\xff'};

// Makes the complete raw deflate stream at `out[start:]` continuable: its final block becomes an
// ordinary one, followed by an empty stored block.
void continue_stream(z_stream* walker, std::string& out, size_t start) {
  if (inflateReset(walker) != Z_OK) throw std::bad_alloc();
  auto* data = reinterpret_cast<unsigned char*>(out.data() + start);
  const size_t size = out.size() - start;
  walker->next_in = data;
  walker->avail_in = static_cast<uInt>(size);
  unsigned char scratch[1 << 14];
  uint64_t final_block = 0;  // bit offsets in the piece: the header of the last block seen
  uint64_t end = 0;          // and the end of the final block
  for (;;) {
    walker->next_out = scratch;
    walker->avail_out = sizeof scratch;
    // Z_BLOCK stops at each block boundary, where data_type tells how many bits of the last
    // byte read are still unused (its low 3 bits), whether the block was the final one (64) and
    // that it stopped at a boundary (128).
    // (A call that only reads an end-of-block code already in its bit buffer makes no progress
    // and says Z_BUF_ERROR, at a boundary all the same.)
    const int status = inflate(walker, Z_BLOCK);
    const int state = walker->data_type;
    if (status != Z_OK && (status != Z_BUF_ERROR || (state & 128) == 0)) {
      throw std::runtime_error("deflate piece not readable");
    }
    if ((state & 128) == 0) continue;
    const uint64_t at = static_cast<uint64_t>(walker->next_in - data) * 8 - static_cast<uint64_t>(state & 7);
    if ((state & 64) != 0) {
      end = at;
      break;
    }
    final_block = at;
  }
  data[final_block / 8] &= static_cast<unsigned char>(~(1u << (final_block % 8)));
  const size_t bytes = (end + 7) / 8;
  const unsigned unused = static_cast<unsigned>((8 - end % 8) % 8);
  out.resize(start + bytes);
  if (unused != 0) out[start + bytes - 1] = static_cast<char>(data[bytes - 1] & ((1u << (8 - unused)) - 1));
  if (unused < 3) out.push_back('\0');  // the stored block's header does not fit the last byte
  out.append(kEmptyStoredLengths, sizeof kEmptyStoredLengths);
}
#endif

}  // namespace

#ifdef TARVIK_LIBDEFLATE
const char* deflate_backend_name() noexcept { return "libdeflate"; }
uint32_t crc32_of(uint32_t crc, std::string_view text) noexcept {
  return libdeflate_crc32(crc, text.data(), text.size());
}
#else
const char* deflate_backend_name() noexcept { return "zlib"; }
uint32_t crc32_of(uint32_t crc, std::string_view text) noexcept {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
}
#endif

uint32_t crc32_joined(uint32_t first, uint32_t second, uint64_t second_size) noexcept {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

ChunkDeflater::ChunkDeflater(int level) : level_(level) {
#ifdef TARVIK_LIBDEFLATE
  compressor_ = libdeflate_alloc_compressor(libdeflate_level(level_));
  if (compressor_ == nullptr) throw std::bad_alloc();
  try {
    walker_ = new_zlib_stream(true, 0);
  } catch (...) {
    libdeflate_free_compressor(static_cast<libdeflate_compressor*>(compressor_));
    throw;
  }
#else
  compressor_ = new_zlib_stream(false, level_);
#endif
}

ChunkDeflater::~ChunkDeflater() {
#ifdef TARVIK_LIBDEFLATE
  libdeflate_free_compressor(static_cast<libdeflate_compressor*>(compressor_));
  auto* walker = static_cast<z_stream*>(walker_);
  inflateEnd(walker);
  delete walker;
#else
  auto* stream = static_cast<z_stream*>(compressor_);
  deflateEnd(stream);
  delete stream;
#endif
}

#ifdef TARVIK_LIBDEFLATE
void ChunkDeflater::deflate(std::string_view /*before*/, std::string_view text, bool last, std::string& out) {
  auto* compressor = static_cast<libdeflate_compressor*>(compressor_);
  const size_t bound = libdeflate_deflate_compress_bound(compressor, text.size());
  if (scratch_.size() < bound) scratch_.resize(bound);
  const size_t made = libdeflate_deflate_compress(compressor, text.data(), text.size(), scratch_.data(), bound);
  if (made == 0) throw std::bad_alloc();  // not with the bound's room
  const size_t start = out.size();
  out.append(scratch_.data(), made);
  if (!last) continue_stream(static_cast<z_stream*>(walker_), out, start);
}
#else
void ChunkDeflater::deflate(std::string_view before, std::string_view text, bool last, std::string& out) {
  auto* stream = static_cast<z_stream*>(compressor_);
  if (deflateReset(stream) != Z_OK) throw std::bad_alloc();
  const auto* window = reinterpret_cast<const Bytef*>(before.data());
  if (!before.empty() && deflateSetDictionary(stream, window, static_cast<uInt>(before.size())) != Z_OK) {
    throw std::bad_alloc();
  }
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  size_t used = out.size();
  out.resize(used + deflateBound(stream, static_cast<uLong>(text.size())) + 16);
  for (;;) {
    if (out.size() - used < 1024) out.resize(out.size() + (1 << 16));
    stream->next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream->avail_out = static_cast<uInt>(out.size() - used);
    const int status = ::deflate(stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (status == Z_STREAM_ERROR) throw std::bad_alloc();
    used = out.size() - stream->avail_out;
    if (last ? status == Z_STREAM_END : (stream->avail_in == 0 && stream->avail_out != 0)) break;
  }
  out.resize(used);
}
#endif

}  // namespace tarvik::xlsx::native
