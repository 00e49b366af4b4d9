// The compression thread and the zip records (local headers patched in place once an entry's
// sizes are known, then the central directory).
#include "seller_sprite/export/native_zip.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace tarvik::xlsx::native {

namespace {

// Builds a zip archive on one background thread, so that the caller can go on producing text. The
// public methods queue commands through push(); run() takes them in order, and process() deflates
// the text and writes the records. Two zlib streams let a held entry be compressed in memory while
// ordinary entries go straight to the output, and it is appended whole when it ends, which has to
// be between two entries. mutex_ guards the queue, the spare buffers, done_ and error_, while the
// zip state is used by the background thread. Sizes are limited to 32 bits; a larger entry ends in
// EFBIG.
constexpr size_t kMaxQueued = 6;
constexpr size_t kChunk = 1 << 17;
constexpr size_t kOutput = 1 << 18;

// Zip fields are little-endian whatever the machine: put32() of 0x04034b50 appends the bytes 50 4B
// 03 04.
void put16(std::string& out, uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// Writes into a fixed array instead of appending, for fields that replace bytes already emitted.
void put32_at(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// Waits on `changed` until `ready`, with the interpreter lock released meanwhile.
template <class Ready>
void wait_released(std::mutex& mutex, std::condition_variable& changed, Ready&& ready) {
  // Give up the interpreter lock before blocking on `mutex`, and take it back only after `mutex`
  // is free, so that neither lock is waited for while the other is held.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
  }
  PyEval_RestoreThread(state);
}

}  // namespace

ZipStream::ZipStream(int fd, int level) : fd_(fd), level_(level) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The DOS year counts from 1980 in the bits above month and day: 15 March 2024 gives (44 << 9) |
  // (3 << 5) | 15 = 22639. Earlier or unreadable clocks fall back to 1 January 1980.
  if (localtime_r(&now, &local) != nullptr && local.tm_year >= 80) {
    dos_time_ = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dos_date_ = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  } else {
    dos_date_ = (1 << 5) | 1;
  }
  for (void** slot : {&stream_, &held_stream_}) {
    auto* stream = new z_stream{};
    // Negative window bits select raw deflate without zlib's own header and checksum, as a zip
    // entry keeps its CRC in the zip records.
    if (deflateInit2(stream, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete stream;
      // Only a failure of the second stream finds the first one set. It has to be released here,
      // because the destructor does not run after a throwing constructor.
      if (stream_ != nullptr) {
        deflateEnd(static_cast<z_stream*>(stream_));
        delete static_cast<z_stream*>(stream_);
      }
      throw std::bad_alloc();
    }
    *slot = stream;
  }
  output_.reserve(kOutput + 1024);
  // Started last, as run() uses the streams and the output buffer at once.
  thread_ = std::thread([this] { run(); });
}

ZipStream::~ZipStream() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      // Dropping the queued commands makes Stop the next one taken. The streams are released only
      // after the join, when the thread can no longer be inside deflate().
      queue_.clear();
      queue_.push_back(Item{Command::Stop, {}});
    }
    changed_.notify_all();
    thread_.join();
  }
  for (void* slot : {stream_, held_stream_}) {
    auto* stream = static_cast<z_stream*>(slot);
    deflateEnd(stream);
    delete stream;
  }
}

void ZipStream::push(Command command, std::string text) {
  bool full;
  {
    std::lock_guard lock(mutex_);
    full = queue_.size() >= kMaxQueued;
  }
  // The interpreter lock is released only when the queue is full. This call resumes once run() has
  // taken an item and notified.
  if (full) wait_released(mutex_, changed_, [this] { return queue_.size() < kMaxQueued; });
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{command, std::move(text)});
  }
  changed_.notify_all();
}

void ZipStream::begin_entry(std::string name) { push(Command::Begin, std::move(name)); }

void ZipStream::write(std::string& text) {
  if (text.empty()) return;
  push(Command::Data, std::move(text));
  std::string next;
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      // Takes over a buffer that run() has finished with. When none is there or its capacity is
      // too small, 131072 + 4096 bytes are reserved, so the caller can fill a chunk without
      // growing it.
      next = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  next.clear();
  if (next.capacity() < kChunk) next.reserve(kChunk + 4096);
  text = std::move(next);
}

void ZipStream::end_entry() { push(Command::End, {}); }

void ZipStream::add_entry(std::string name, std::string text) {
  begin_entry(std::move(name));
  push(Command::Data, std::move(text));
  end_entry();
}

void ZipStream::begin_held(std::string name) { push(Command::HeldBegin, std::move(name)); }

void ZipStream::write_held(std::string text) {
  if (!text.empty()) push(Command::HeldData, std::move(text));
}

void ZipStream::end_held() { push(Command::HeldEnd, {}); }

int ZipStream::finish() {
  push(Command::Finish, {});
  // done_ is set after the directory has been handled, or skipped because of an earlier failure,
  // so the join that follows has almost nothing to wait for.
  wait_released(mutex_, changed_, [this] { return done_; });
  thread_.join();
  return error();
}

int ZipStream::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void ZipStream::run() noexcept {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    if (item.command == Command::Stop) return;
    bool failed;
    {
      std::lock_guard lock(mutex_);
      // A failed archive still has its queue drained, which keeps push() from waiting for ever and
      // lets Finish reach done_.
      failed = error_ != 0;
    }
    if (!failed) {
      try {
        process(item);
      } catch (...) {
        std::lock_guard lock(mutex_);
        // An exception must not leave this noexcept thread function. It is kept as ENOMEM unless
        // an earlier error is already there.
        if (error_ == 0) error_ = ENOMEM;
      }
    }
    if (item.command == Command::Data || item.command == Command::HeldData) {
      item.text.clear();
      std::lock_guard lock(mutex_);
      // clear() keeps the capacity, so write() can reuse the buffer; beyond six spares it is
      // simply freed.
      if (spare_.size() < kMaxQueued) spare_.push_back(std::move(item.text));
    }
    if (item.command == Command::Finish) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      return;
    }
  }
}

void ZipStream::emit(const void* data, size_t size) {
  // Bytes are appended whole before the flush check. A header given in one call is therefore
  // entirely in the buffer or entirely flushed, which the patch at the end of an entry relies on.
  output_.append(static_cast<const char*>(data), size);
  position_ += size;
  if (output_.size() >= kOutput) flush_output();
}

void ZipStream::flush_output() {
  const char* data = output_.data();
  size_t left = output_.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int failure = errno;
      output_.clear();
      std::lock_guard lock(mutex_);
      if (error_ == 0) error_ = failure;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  output_.clear();
}

// Feeds one text to the stream and moves out whatever zlib produces. Text may stay inside zlib
// between calls, so the compressed size is complete only after a call with `last`.
void ZipStream::deflate_text(void* raw, const std::string& text, bool last, bool held) {
  auto* stream = static_cast<z_stream*>(raw);
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream->avail_in = static_cast<uInt>(text.size());
  if (deflated_.size() < kChunk) deflated_.resize(kChunk);
  for (;;) {
    stream->next_out = reinterpret_cast<Bytef*>(deflated_.data());
    stream->avail_out = static_cast<uInt>(deflated_.size());
    const int status = deflate(stream, last ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) throw std::bad_alloc();
    const size_t produced = deflated_.size() - stream->avail_out;
    if (held) {
      held_.append(deflated_.data(), produced);
      held_entry_.compressed += produced;
    } else {
      emit(deflated_.data(), produced);
      entries_.back().compressed += produced;
    }
    // While text is still coming, free room in the output shows that zlib has nothing more to give
    // for now; a full buffer needs another round. At the end only Z_STREAM_END counts, since the
    // remaining data may fill several buffers.
    if (last ? status == Z_STREAM_END : (stream->avail_in == 0 && stream->avail_out != 0)) break;
  }
}

// An ordinary entry gets here with zero CRC and sizes, a held one with its final values.
void ZipStream::write_local_header(const Entry& entry) {
  std::string header;
  put32(header, 0x04034b50);
  put16(header, 20);  // version needed: deflate
  put16(header, 0);   // flags
  put16(header, 8);   // deflated
  put16(header, dos_time_);
  put16(header, dos_date_);
  put32(header, entry.crc);  // zero until known: patched when the entry ends
  put32(header, static_cast<uint32_t>(entry.compressed));
  put32(header, static_cast<uint32_t>(entry.size));
  put16(header, static_cast<uint32_t>(entry.name.size()));
  put16(header, 0);
  header += entry.name;
  emit(header.data(), header.size());
}

void ZipStream::process(Item& item) {
  switch (item.command) {
    case Command::Begin: {
      Entry entry;
      entry.name = std::move(item.text);
      // Taken before the header is emitted, so it points at the header's first byte.
      entry.offset = position_;
      entries_.push_back(std::move(entry));
      // Forgets the text of the previous entry, so that this one can be unpacked alone, while
      // zlib's memory is reused.
      deflateReset(static_cast<z_stream*>(stream_));
      write_local_header(entries_.back());
      return;
    }
    case Command::HeldBegin:
      held_entry_ = Entry{};
      held_entry_.name = std::move(item.text);
      held_.clear();
      deflateReset(static_cast<z_stream*>(held_stream_));
      return;
    case Command::HeldData:
      held_entry_.crc = static_cast<uint32_t>(crc32(held_entry_.crc, reinterpret_cast<const Bytef*>(item.text.data()),
                                                    static_cast<uInt>(item.text.size())));
      held_entry_.size += item.text.size();
      deflate_text(held_stream_, item.text, false, true);
      return;
    case Command::HeldEnd: {
      // An empty text with `last` adds no input and only brings out what zlib still holds.
      deflate_text(held_stream_, std::string(), true, true);
      held_entry_.offset = position_;
      if (held_entry_.size > 0xffffffffULL || held_entry_.compressed > 0xffffffffULL) {
        std::lock_guard lock(mutex_);
        if (error_ == 0) error_ = EFBIG;
        return;
      }
      write_local_header(held_entry_);
      emit(held_.data(), held_.size());
      // The clear alone would keep the capacity; shrink_to_fit asks for the memory to be given
      // back.
      held_.clear();
      held_.shrink_to_fit();
      entries_.push_back(std::move(held_entry_));
      return;
    }
    case Command::Data: {
      Entry& entry = entries_.back();
      entry.crc = static_cast<uint32_t>(
          crc32(entry.crc, reinterpret_cast<const Bytef*>(item.text.data()), static_cast<uInt>(item.text.size())));
      entry.size += item.text.size();
      deflate_text(stream_, item.text, false, false);
      return;
    }
    case Command::End: {
      deflate_text(stream_, std::string(), true, false);
      Entry& entry = entries_.back();
      // 4294967295 is the most these fields hold. position_ is checked as well, because later
      // offsets would start from it.
      if (entry.size > 0xffffffffULL || entry.compressed > 0xffffffffULL || position_ > 0xffffffffULL) {
        std::lock_guard lock(mutex_);
        if (error_ == 0) error_ = EFBIG;
        return;
      }
      unsigned char fields[12];
      put32_at(fields, entry.crc);
      put32_at(fields + 4, static_cast<uint32_t>(entry.compressed));
      put32_at(fields + 8, static_cast<uint32_t>(entry.size));
      // CRC, compressed size and size are adjacent, after the signature (4 bytes) and version,
      // flags, method, time and date (2 each): 4 + 5 * 2 = 14. For an entry at 1000 the twelve
      // bytes at 1014 to 1025 are replaced.
      const uint64_t at = entry.offset + 14;
      // Bytes from this offset on are still in output_ and are changed there; earlier ones are in
      // the file, where pwrite changes them without moving the position of the next write.
      const uint64_t flushed = position_ - output_.size();
      if (at >= flushed) {
        std::memcpy(output_.data() + (at - flushed), fields, sizeof fields);
      } else if (pwrite(fd_, fields, sizeof fields, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof fields)) {
        std::lock_guard lock(mutex_);
        if (error_ == 0) error_ = errno != 0 ? errno : EIO;
      }
      return;
    }
    case Command::Finish: {
      // The directory starts where the last entry ended. Its records are built in memory first, as
      // the end record needs their total size.
      const uint64_t directory_offset = position_;
      std::string directory;
      for (const Entry& entry : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by
        put16(directory, 20);  // needed
        put16(directory, 0);
        put16(directory, 8);
        put16(directory, dos_time_);
        put16(directory, dos_date_);
        put32(directory, entry.crc);
        put32(directory, static_cast<uint32_t>(entry.compressed));
        put32(directory, static_cast<uint32_t>(entry.size));
        put16(directory, static_cast<uint32_t>(entry.name.size()));
        put16(directory, 0);  // extra
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, static_cast<uint32_t>(entry.offset));
        directory += entry.name;
      }
      // Taken before the end record is appended to the same string, which would otherwise be
      // counted as part of the directory.
      const uint64_t directory_size = directory.size();
      put32(directory, 0x06054b50);
      put16(directory, 0);
      put16(directory, 0);
      put16(directory, static_cast<uint32_t>(entries_.size()));
      put16(directory, static_cast<uint32_t>(entries_.size()));
      put32(directory, static_cast<uint32_t>(directory_size));
      put32(directory, static_cast<uint32_t>(directory_offset));
      put16(directory, 0);
      emit(directory.data(), directory.size());
      // emit() writes only once the buffer reaches its limit, so the rest has to be pushed out
      // before done_ is set.
      flush_output();
      return;
    }
    case Command::Stop:
      return;
  }
}

}  // namespace tarvik::xlsx::native
