// A zip archive written to an open file by a compression thread: the calling thread hands over
// buffers of part text, the thread deflates them and writes the entries and the central directory.
// The thread sees only C++ data; the caller holds the interpreter lock except while it waits for
// the thread (a full queue, the end of the archive). Memory stays bounded whatever the size of the
// archive: a held entry spills to a temporary file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // Stops the thread, dropping whatever is still queued.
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

  // Writes the central directory and waits for the thread; the errno of the first failed write,
  // or 0.
  int finish();
  // The errno of the first failed write so far (0 while all went well).
  int error() const;

 private:
  enum class Command : unsigned char { Begin, Data, End, HeldBegin, HeldData, HeldEnd, Finish, Stop };
  struct Item {
    Command command;
    std::string text;
  };
  struct Entry {
    std::string name;
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
  };

  void push(Command command, std::string text);
  void run() noexcept;
  void process(Item& item);
  void emit(const void* data, size_t size);
  void flush_output();
  // Deflates `text` with `stream` into the file (the current entry) or into `held_`.
  void deflate_text(void* stream, const std::string& text, bool last, bool held);
  // A local header; `room` reserves the space of a ZIP64 extra field for sizes not yet known.
  void write_local_header(const Entry& entry, bool room);
  // Overwrites `size` bytes at file offset `at`, in the output buffer or in the file.
  void patch(uint64_t at, const unsigned char* data, size_t size);
  bool needs_zip64(uint64_t value) const { return value > zip64_limit_; }
  void fail(int error);
  // Moves the held entry's compressed bytes so far to the spill file.
  void spill_held();
  // Appends the spilled bytes, then the rest, to the output.
  void emit_held();

  int fd_;
  int level_;
  uint64_t zip64_limit_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  std::vector<std::string> spare_;
  bool done_ = false;
  int error_ = 0;

  // Owned by the thread.
  void* stream_ = nullptr;       // z_stream
  void* held_stream_ = nullptr;  // z_stream of the held entry
  Entry held_entry_;
  std::string held_;
  std::string spill_directory_;
  int spill_fd_ = -1;
  uint64_t spilled_ = 0;
  std::vector<Entry> entries_;
  uint64_t position_ = 0;
  std::string output_;
  std::string deflated_;
  uint16_t dos_time_ = 0;
  uint16_t dos_date_ = 0;

  std::thread thread_;
};

}  // namespace tarvik::xlsx::native
