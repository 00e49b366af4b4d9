// A zip archive written to an open file by a zip thread: the calling thread hands over buffers of
// part text; the zip thread cuts each entry's text into pieces of 128 KiB, which it and
// its helper threads (one thread in all when the process may use one CPU, at most four) deflate
// side by side; it joins the pieces in order and writes the entries and the central directory.
// The threads see only C++ data; the caller holds the interpreter lock except while it waits for
// the zip thread (a full queue, the end of the archive). Memory stays bounded whatever the size of
// the archive: a bounded number of pieces is in flight, and a held entry spills to a temporary file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "seller_sprite/export/native/chunk_deflate.hpp"

namespace tarvik::xlsx::native {

class ZipStream {
 public:
  // The largest size or offset a zip record holds in 32 bits; past it the ZIP64 records carry it.
  static constexpr uint64_t kZip32Limit = 0xfffffffeULL;

  // Writes to `fd` (left open; the caller closes it) with deflate at `level`. Sizes and offsets
  // past `zip64_limit` go to ZIP64 records (a lower limit than kZip32Limit only in tests).
  // A held entry past a few MiB goes on in an unnamed temporary file in `spill_directory`.
  ZipStream(int fd, int level, std::string spill_directory, uint64_t zip64_limit = kZip32Limit);
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;
  // Stops the threads, dropping whatever is still queued.
  ~ZipStream();

  // Starts the entry `name`; the text of `write` calls until `end_entry` is its content.
  void begin_entry(std::string name);
  // Queues `text` (moved from) and hands back an empty buffer to fill next.
  void write(std::string& text);
  void end_entry();
  // A whole entry at once.
  void add_entry(std::string name, std::string text);

  // A held entry is deflated alongside the current entries, into memory, and written to the
  // file as a whole by `end_held`, called between entries. Its text can so be compressed while it
  // grows, instead of after everything else.
  void begin_held(std::string name);
  void write_held(std::string text);
  void end_held();

  // Writes the central directory and waits for the threads to end; the errno of the first failed
  // write, or 0.
  int finish();
  // The errno of the first failed write so far (0 while all went well).
  int error() const;

 private:
  enum class Command : unsigned char { Begin, Data, End, Finish, Stop };
  struct Item {
    Command command;
    bool held = false;  // Begin, Data and End of the held entry rather than the current one
    std::string text;
  };
  struct Entry {
    std::string name;
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
  };
  // A piece of an entry's text on its way through the compressing threads.
  struct Piece {
    std::string before;  // the end of the entry's text before it, for backends that refer back
    std::string text;
    bool last = false;
    std::string deflated;
    uint32_t crc = 0;
    int failure = 0;    // the errno of a failed compression
    bool done = false;  // guarded by pool_mutex_
  };
  // An entry's text not yet cut into pieces, and its pieces in flight, oldest first.
  struct Pieces {
    std::string pending;
    std::string tail;
    std::deque<std::unique_ptr<Piece>> in_flight;
  };

  void push(Command command, std::string text, bool held = false);
  void run() noexcept;
  // A helper thread: compresses pieces until stopped.
  void help() noexcept;
  void stop_helpers();
  // Compresses the oldest queued piece, `lock` (on pool_mutex_, held) released meanwhile.
  void compress_next(std::unique_lock<std::mutex>& lock, ChunkDeflater& deflater);
  void process(Item& item);
  void emit(const void* data, size_t size);
  void flush_output();
  // Adds `text` to the entry (the current one, or the held one) and hands out its full pieces.
  void add_text(const std::string& text, bool held);
  // Hands out what is pending of the entry as a piece, the entry's last when `last`.
  void cut_piece(bool last, bool held);
  // Takes in the entry's oldest pieces, compressing queued pieces meanwhile, until at most
  // `keep` are in flight.
  void take_pieces(size_t keep, bool held);
  // The steps of an archive: an entry's local header, its data (`add_text`), its CRC and sizes
  // patched into the header; the held entry written whole; the central directory; the end records.
  void open_entry(std::string name);
  void close_entry();
  void open_held_entry(std::string name);
  void write_held_entry();
  // The central directory, then the end records.
  void write_directory();
  std::string central_directory() const;
  // Appends to `out` the end of central directory record, after the ZIP64 end record and its
  // locator when the entries, the directory's size or its offset need them.
  void end_records(std::string& out, uint64_t directory_offset, uint64_t directory_size) const;
  // A local header; `room` reserves the space of a ZIP64 extra field for sizes not yet known.
  std::string local_header(const Entry& entry, bool room) const;
  // Overwrites `size` bytes at file offset `at`, in the output buffer or in the file.
  void patch(uint64_t at, const unsigned char* data, size_t size);
  bool needs_zip64(uint64_t value) const { return value > zip64_limit_; }
  void fail(int error);
  // Moves the held entry's compressed bytes so far to the spill file.
  void spill_held();
  // Appends the spilled bytes, then the rest, to the output.
  void emit_held();
  std::string spare_piece_buffer();
  void recycle_piece_buffer(std::string& buffer);

  int fd_;
  int level_;
  uint64_t zip64_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  int error_ = 0;

  // The pieces waiting for a compressing thread, shared by the zip thread and the helpers.
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  std::deque<Piece*> pool_;
  bool stopping_ = false;

  // Owned by the zip thread.
  std::unique_ptr<ChunkDeflater> deflater_;
  Pieces pieces_;
  Pieces held_pieces_;
  std::vector<std::string> piece_buffers_;
  Entry held_entry_;
  std::string held_;
  std::string spill_directory_;
  int spill_fd_ = -1;
  uint64_t spilled_ = 0;
  std::vector<Entry> entries_;
  uint64_t position_ = 0;
  std::string output_;
  uint16_t dos_time_ = 0;
  uint16_t dos_date_ = 0;

  std::vector<std::thread> helpers_;
  std::thread thread_;
};

}  // namespace tarvik::xlsx::native
