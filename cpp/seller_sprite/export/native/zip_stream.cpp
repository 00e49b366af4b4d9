// The zip thread, its helpers and the zip records (local headers patched in place once an
// entry's sizes are known, then the central directory).
#include "seller_sprite/export/native/zip_stream.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "common/atomic_file.hpp"
#include "seller_sprite/export/native/zip_records.hpp"

namespace tarvik::xlsx::native {

namespace {

// Turns a sequence of begin, text and end commands into a zip archive on a file descriptor. The
// calling thread puts commands on a bounded queue; run() takes them in order on the zip thread and
// process() carries them out. Text becomes pieces that sit in two places at once: pool_, from
// which the next free thread takes one to compress, and in_flight, which keeps the order of the
// text for joining. Joined bytes go through emit(), which keeps position_ equal to the archive
// offset. The first failure stays in error_ and turns later commands into no-ops. finish() has to
// come last, because it ends the threads.
constexpr size_t kMaxQueued = 6;
// The least capacity of a buffer that write() hands back, and the size of one read from the spill
// file.
constexpr size_t kChunk = 1 << 15;
constexpr size_t kOutput = 1 << 18;
constexpr size_t kHeldInMemory = 1u << 20;
// An entry's text is compressed in pieces of this size (or a little more); each starts without
// the statistics of the one before, which costs little at this size.
constexpr size_t kPiece = 1u << 17;
// This also limits how many used piece buffers are kept for reuse.
constexpr size_t kMaxThreads = 4;

// The threads that compress: one per CPU this process may run on, at most kMaxThreads.
size_t wanted_threads() {
  // The affinity mask counts the CPUs this process may use, not those of the machine. With 16
  // allowed the result is 4, and when the mask cannot be read the work stays on one thread.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::clamp<size_t>(static_cast<size_t>(CPU_COUNT(&allowed)), 1, kMaxThreads);
}

// Compresses `piece` with `deflater`; a failure is kept in the piece.
void compress_piece(ChunkDeflater& deflater, auto& piece) noexcept {
  // An exception that left this noexcept function would end the process, so it becomes an errno in
  // the piece, which take_pieces() reports on the zip thread. The CRC starts from 0 here because
  // it covers this piece alone; it is joined with the others later.
  try {
    piece.crc = crc32_of(0, piece.text);
    deflater.deflate(piece.before, piece.text, piece.last, piece.deflated);
  } catch (const std::bad_alloc&) {
    piece.failure = ENOMEM;
  } catch (...) {
    piece.failure = EIO;
  }
}

// An unnamed file in `directory`, gone when closed; -1 with errno set when none can be made.
int unnamed_file(const std::string& directory) {
  const int fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These errors mean that the kernel or the file system has no O_TMPFILE, so a named file is
  // tried. Any other error, such as a missing directory, goes back to the caller with errno
  // intact.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = directory + "/.tarvik-spill-XXXXXX";
  const int named = mkostemp(path.data(), O_CLOEXEC);
  // The open descriptor keeps the data reachable after the name is gone, and closing it frees the
  // space.
  if (named >= 0) unlink(path.c_str());
  return named;
}

// Waits on `changed` until `ready`, with the interpreter lock released meanwhile.
template <class Ready>
void wait_released(std::mutex& mutex, std::condition_variable& changed, Ready&& ready) {
  // The caller must hold the interpreter lock. It is taken back only after the inner block has
  // released `mutex`, so this thread never waits for the interpreter while it blocks the zip
  // thread.
  PyThreadState* state = PyEval_SaveThread();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, ready);
  }
  PyEval_RestoreThread(state);
}

}  // namespace

ZipStream::ZipStream(int fd, int level, std::string spill_directory, uint64_t zip64_limit)
    : fd_(fd), level_(level), zip64_limit_(zip64_limit), spill_directory_(std::move(spill_directory)) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // DOS dates start in 1980 and tm_year counts from 1900, hence 80. Seconds are stored halved:
  // 13:45:30 gives (13 << 11) | (45 << 5) | 15 = 28079.
  if (localtime_r(&now, &local) != nullptr && local.tm_year >= 80) {
    dos_time_ = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dos_date_ = static_cast<uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  } else {
    // 1 January 1980, the earliest valid date; a plain zero would mean month 0 and day 0.
    dos_date_ = (1 << 5) | 1;
  }
  deflater_ = std::make_unique<ChunkDeflater>(level_);
  output_.reserve(kOutput + 1024);
  // Helpers that cannot start leave their work to the others.
  for (size_t count = wanted_threads(); helpers_.size() + 1 < count;) {
    try {
      helpers_.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, and destroying a
    // std::thread that is still joinable ends the process, so the helpers are joined here first.
    stop_helpers();
    throw;
  }
}

ZipStream::~ZipStream() {
  // Still joinable only when finish() has not joined it. Clearing the queue makes Stop the next
  // command taken; a command already being processed runs to its end first.
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      queue_.clear();
      queue_.push_back(Item{Command::Stop, false, {}});
    }
    changed_.notify_all();
    thread_.join();
  }
  // Pieces left behind by a Stop still belong to in_flight, which is destroyed only after this
  // join, so a helper can finish the one it is working on. After finish() this call finds nothing
  // left to join.
  stop_helpers();
  if (spill_fd_ >= 0) close(spill_fd_);
}

void ZipStream::stop_helpers() {
  {
    // Set under the lock, so that a helper which has just found nothing to do cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(pool_mutex_);
    stopping_ = true;
  }
  pool_changed_.notify_all();
  for (std::thread& helper : helpers_) {
    if (helper.joinable()) helper.join();
  }
}

void ZipStream::help() noexcept {
  std::unique_ptr<ChunkDeflater> deflater;
  try {
    deflater = std::make_unique<ChunkDeflater>(level_);
  } catch (...) {
    return;  // the other threads compress its share
  }
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    pool_changed_.wait(lock, [this] { return stopping_ || !pool_.empty(); });
    // Stopping comes before pieces that are still queued, so an abandoned archive does not have to
    // be compressed to the end.
    if (stopping_) return;
    compress_next(lock, *deflater);
  }
}

// Popping under the lock gives each piece to one thread. Setting `done` under the lock again makes
// the results visible to the thread that reads it. Helpers waiting for work and the zip thread
// waiting for a result share one condition variable, hence notify_all.
void ZipStream::compress_next(std::unique_lock<std::mutex>& lock, ChunkDeflater& deflater) {
  Piece* piece = pool_.front();
  pool_.pop_front();
  lock.unlock();
  compress_piece(deflater, *piece);
  lock.lock();
  piece->done = true;
  pool_changed_.notify_all();
}

void ZipStream::push(Command command, std::string text, bool held) {
  bool full;
  {
    std::lock_guard lock(mutex_);
    // When there is room, the interpreter lock is not given up at all. Between this check and the
    // push, run() can only shrink the queue, so with one calling thread the limit of six holds.
    full = queue_.size() >= kMaxQueued;
  }
  if (full) wait_released(mutex_, changed_, [this] { return queue_.size() < kMaxQueued; });
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Item{command, held, std::move(text)});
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
    // Buffers that run() has emptied come back here with their capacity, which saves an allocation
    // per chunk. A new or small one gets 32768 + 4096 bytes, so that a caller may overshoot the
    // chunk size a little.
    if (!spare_.empty()) {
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

void ZipStream::begin_held(std::string name) { push(Command::Begin, std::move(name), true); }

void ZipStream::write_held(std::string text) {
  if (!text.empty()) push(Command::Data, std::move(text), true);
}

void ZipStream::end_held() { push(Command::End, {}, true); }

int ZipStream::finish() {
  push(Command::Finish, {});
  // Waiting for done_ instead of joining at once lets the interpreter lock go while the rest is
  // compressed and written. run() sets done_ even after a failure, so this wait ends in that case
  // too.
  wait_released(mutex_, changed_, [this] { return done_; });
  thread_.join();
  stop_helpers();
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
    // Wakes a push() that waits for room in the queue.
    changed_.notify_all();
    if (item.command == Command::Stop) return;
    bool failed;
    {
      std::lock_guard lock(mutex_);
      failed = error_ != 0;
    }
    // After a failure commands are still taken off the queue but not carried out; otherwise the
    // caller would block for good on a full queue.
    if (!failed) {
      try {
        process(item);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (error_ == 0) error_ = ENOMEM;
      }
    }
    if (item.command == Command::Data) {
      item.text.clear();
      std::lock_guard lock(mutex_);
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
  output_.append(static_cast<const char*>(data), size);
  // Counts bytes still in the buffer as well as those written. As patch() uses it as an absolute
  // file offset, the descriptor has to start at offset 0 of a seekable file.
  position_ += size;
  if (output_.size() >= kOutput) flush_output();
}

void ZipStream::flush_output() {
  const char* data = output_.data();
  size_t left = output_.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop goes on from where it stopped.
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

std::string ZipStream::spare_piece_buffer() {
  std::string buffer;
  if (!piece_buffers_.empty()) {
    buffer = std::move(piece_buffers_.back());
    piece_buffers_.pop_back();
  }
  return buffer;
}

void ZipStream::recycle_piece_buffer(std::string& buffer) {
  buffer.clear();
  if (piece_buffers_.size() < kMaxThreads) piece_buffers_.push_back(std::move(buffer));
}

void ZipStream::add_text(const std::string& text, bool held) {
  Pieces& pieces = held ? held_pieces_ : pieces_;
  if (pieces.pending.empty()) {
    pieces.pending = spare_piece_buffer();
    // Pending text can be one byte short of kPiece when another chunk arrives, so the reserve
    // covers a piece plus a chunk and its slack: 131072 + 32768 + 4096 = 167936 bytes.
    if (pieces.pending.capacity() < kPiece) pieces.pending.reserve(kPiece + kChunk + 4096);
  }
  pieces.pending += text;
  // The text is not split at the limit: 131000 pending bytes and a chunk of 33000 make one piece
  // of 164000. A large text from add_entry() likewise becomes a single piece.
  if (pieces.pending.size() >= kPiece) cut_piece(false, held);
}

// With `last` the piece may be empty, as for an entry without text; it is still compressed,
// because the deflate data needs its final block.
void ZipStream::cut_piece(bool last, bool held) {
  Pieces& pieces = held ? held_pieces_ : pieces_;
  auto piece = std::make_unique<Piece>();
  piece->text = std::move(pieces.pending);
  pieces.pending = std::string();
  if constexpr (ChunkDeflater::kRefersBack) {
    piece->before = std::move(pieces.tail);  // the previous piece's end, if any
    const std::string& text = piece->text;
    // A text shorter than the window is kept whole; otherwise the copy starts at size - kept and
    // takes just the end.
    const size_t kept = std::min(text.size(), ChunkDeflater::kWindow);
    pieces.tail.assign(text, text.size() - kept, kept);
  }
  piece->last = last;
  {
    std::lock_guard lock(pool_mutex_);
    // The pool holds a bare pointer while in_flight owns the piece. The piece is on the heap, so
    // its address stays the same when the unique_ptr moves.
    pool_.push_back(piece.get());
  }
  pieces.in_flight.push_back(std::move(piece));
  pool_changed_.notify_one();
  // In flight: one piece per helper and the newest, and at most two of the held entry (its text
  // comes more slowly), so memory stays bounded.
  take_pieces(last ? 0 : std::min<size_t>(helpers_.size(), held ? 1 : kMaxThreads), held);
}

// A `keep` of 0 waits for every piece of the entry, which the end of an entry needs for its final
// CRC and sizes. Without helpers `keep` is also 0, and this thread compresses each piece as soon
// as it is cut.
void ZipStream::take_pieces(size_t keep, bool held) {
  Pieces& pieces = held ? held_pieces_ : pieces_;
  while (pieces.in_flight.size() > keep) {
    Piece& oldest = *pieces.in_flight.front();
    {
      // Compress queued pieces (the oldest first) while the oldest is not done.
      std::unique_lock lock(pool_mutex_);
      // An unfinished piece is either in the pool or in another thread's hands. With an empty pool
      // only waiting is left; otherwise this thread takes the next piece, which may belong to the
      // other entry.
      while (!oldest.done) {
        if (pool_.empty()) {
          pool_changed_.wait(lock);
        } else {
          compress_next(lock, *deflater_);
        }
      }
    }
    if (oldest.failure != 0) fail(oldest.failure);
    Entry& entry = held ? held_entry_ : entries_.back();
    // Joining needs the length of the second part and the order of the text, which is why finished
    // pieces are taken in strictly from the front.
    entry.crc = crc32_joined(entry.crc, oldest.crc, oldest.text.size());
    entry.size += oldest.text.size();
    entry.compressed += oldest.deflated.size();
    if (held) {
      held_ += oldest.deflated;
      if (held_.size() >= kHeldInMemory) spill_held();
    } else {
      emit(oldest.deflated.data(), oldest.deflated.size());
    }
    recycle_piece_buffer(oldest.text);
    pieces.in_flight.pop_front();
  }
}

void ZipStream::fail(int error) {
  std::lock_guard lock(mutex_);
  if (error_ == 0) error_ = error;
}

std::string ZipStream::local_header(const Entry& entry, bool room) const {
  using namespace zip;
  // One large value moves both sizes to the ZIP64 field, because in a local header that field has
  // to hold the two together.
  const bool zip64 = needs_zip64(entry.size) || needs_zip64(entry.compressed);
  Record<kLocalHeaderSize> fields;
  fields.set32(kLdhSigOfs, kLocalHeaderSig);
  fields.set16(kLdhVersionNeededOfs, zip64 ? kVersionZip64 : kVersionDeflate);
  fields.set16(kLdhMethodOfs, kMethodDeflate);
  fields.set16(kLdhTimeOfs, dos_time_);
  fields.set16(kLdhDateOfs, dos_date_);
  fields.set32(kLdhCrc32Ofs, entry.crc);
  fields.set32(kLdhCompressedSizeOfs, zip64 ? kMarker32 : entry.compressed);
  fields.set32(kLdhSizeOfs, zip64 ? kMarker32 : entry.size);
  fields.set16(kLdhNameLengthOfs, entry.name.size());
  fields.set16(kLdhExtraLengthOfs, room || zip64 ? kZip64LocalExtraSize : 0);
  std::string header;
  fields.append_to(header);
  header += entry.name;
  if (zip64 || room) {
    Record<kZip64LocalExtraSize> extra;
    // When the sizes turn out to fit, the reserved space carries a padding id that readers skip.
    // The header so has the same length before and after the sizes are known, and patching cannot
    // run into the entry's data.
    extra.set16(kExtraIdOfs, zip64 ? kZip64ExtraId : kPaddingExtraId);
    extra.set16(kExtraDataSizeOfs, kZip64LocalExtraSize - kExtraHeaderSize);
    if (zip64) {
      extra.set64(kZip64LocalSizeOfs, entry.size);
      extra.set64(kZip64LocalCompressedSizeOfs, entry.compressed);
    }
    extra.append_to(header);
  }
  return header;
}

void ZipStream::spill_held() {
  if (spill_fd_ < 0) {
    spill_fd_ = unnamed_file(spill_directory_);
    if (spill_fd_ < 0) {
      fail(errno);
      // The bytes are dropped after a failure too, as the archive is already lost and memory
      // should not go on growing.
      held_.clear();
      return;
    }
  }
  if (const int error = AtomicFile::write_all(spill_fd_, held_.data(), held_.size())) {
    fail(error);
  } else {
    spilled_ += held_.size();
  }
  held_.clear();
}

void ZipStream::emit_held() {
  std::string chunk(kChunk, '\0');
  for (uint64_t at = 0; at < spilled_;) {
    const ssize_t got = pread(spill_fd_, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the file ended before spilled_ bytes were read, which is reported as EIO.
    if (got <= 0) {
      fail(got < 0 ? errno : EIO);
      return;
    }
    emit(chunk.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  // What is still in memory was compressed after everything spilled, so it follows. The swap then
  // gives the memory back, which clear() would not do.
  emit(held_.data(), held_.size());
  std::string().swap(held_);
  if (spill_fd_ >= 0) close(spill_fd_);
  spill_fd_ = -1;
  spilled_ = 0;
}

void ZipStream::patch(uint64_t at, const unsigned char* data, size_t size) {
  // With position_ at 300000 and 40000 bytes buffered, 260000 are flushed: offset 270000 is
  // patched at index 10000 of the buffer, offset 1000 in the file. pwrite leaves the position used
  // by write() alone.
  const uint64_t flushed = position_ - output_.size();
  if (at >= flushed) {
    std::memcpy(output_.data() + (at - flushed), data, size);
  } else if (pwrite(fd_, data, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
    fail(errno != 0 ? errno : EIO);
  }
}

void ZipStream::process(Item& item) {
  switch (item.command) {
    case Command::Begin:
      return item.held ? open_held_entry(std::move(item.text)) : open_entry(std::move(item.text));
    case Command::Data:
      return add_text(item.text, item.held);
    case Command::End:
      return item.held ? write_held_entry() : close_entry();
    case Command::Finish:
      return write_directory();
    case Command::Stop:
      return;
  }
}

void ZipStream::open_entry(std::string name) {
  Entry entry;
  entry.name = std::move(name);
  entry.offset = position_;
  entries_.push_back(std::move(entry));
  // Without this the first piece could refer back to text of the previous entry, which a reader
  // does not have when it unpacks this one.
  pieces_.tail.clear();
  // Room for a ZIP64 extra field, as the sizes are not known yet.
  const std::string header = local_header(entries_.back(), true);
  emit(header.data(), header.size());  // one piece: wholly in the buffer or wholly written
}

// Cutting the last piece also waits for all earlier ones, so the CRC and sizes are final when the
// header is built again.
void ZipStream::close_entry() {
  cut_piece(true, false);
  // The header again, now with the entry's CRC and sizes, in place of the first one.
  const Entry& entry = entries_.back();
  const std::string header = local_header(entry, true);
  patch(entry.offset, reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

void ZipStream::open_held_entry(std::string name) {
  held_entry_ = Entry{};
  held_entry_.name = std::move(name);
  held_.clear();
  held_pieces_.tail.clear();
}

void ZipStream::write_held_entry() {
  cut_piece(true, true);
  // The offset is known only now. This must happen between entries: inside one, the header would
  // land in the middle of that entry's data.
  held_entry_.offset = position_;
  const std::string header = local_header(held_entry_, false);
  emit(header.data(), header.size());
  emit_held();
  entries_.push_back(std::move(held_entry_));
}

void ZipStream::write_directory() {
  const uint64_t directory_offset = position_;
  std::string records = central_directory();
  // The size is passed by value before anything is appended, so it covers the directory alone and
  // not the end records.
  end_records(records, directory_offset, records.size());
  emit(records.data(), records.size());
  flush_output();
}

std::string ZipStream::central_directory() const {
  using namespace zip;
  std::string directory;
  for (const Entry& entry : entries_) {
    // What does not fit its 32-bit field goes to the entry's ZIP64 extra field, in this order.
    Record<kExtraHeaderSize + 24> zip64;
    size_t zip64_size = 0;
    // Unlike in the local header, each value moves on its own. With small sizes and an offset of 5
    // GiB only the offset is added: zip64_size is 8, and only the offset field gets the marker.
    for (const uint64_t value : {entry.size, entry.compressed, entry.offset}) {
      if (!needs_zip64(value)) continue;
      zip64.set64(kExtraHeaderSize + zip64_size, value);
      zip64_size += 8;
    }
    const uint16_t version = zip64_size == 0 ? kVersionDeflate : kVersionZip64;
    Record<kCentralHeaderSize> fields;
    fields.set32(kCdhSigOfs, kCentralHeaderSig);
    fields.set16(kCdhVersionMadeByOfs, version);
    fields.set16(kCdhVersionNeededOfs, version);
    fields.set16(kCdhMethodOfs, kMethodDeflate);
    fields.set16(kCdhTimeOfs, dos_time_);
    fields.set16(kCdhDateOfs, dos_date_);
    fields.set32(kCdhCrc32Ofs, entry.crc);
    fields.set32(kCdhCompressedSizeOfs, needs_zip64(entry.compressed) ? kMarker32 : entry.compressed);
    fields.set32(kCdhSizeOfs, needs_zip64(entry.size) ? kMarker32 : entry.size);
    fields.set16(kCdhNameLengthOfs, entry.name.size());
    fields.set16(kCdhExtraLengthOfs, zip64_size == 0 ? 0 : kExtraHeaderSize + zip64_size);
    fields.set32(kCdhLocalHeaderOfs, needs_zip64(entry.offset) ? kMarker32 : entry.offset);
    fields.append_to(directory);
    directory += entry.name;
    if (zip64_size != 0) {
      zip64.set16(kExtraIdOfs, kZip64ExtraId);
      zip64.set16(kExtraDataSizeOfs, zip64_size);
      zip64.append_to(directory, kExtraHeaderSize + zip64_size);
    }
  }
  return directory;
}

void ZipStream::end_records(std::string& out, uint64_t directory_offset, uint64_t directory_size) const {
  using namespace zip;
  const uint64_t count = entries_.size();
  // A count equal to the 16-bit marker would itself read as "see the ZIP64 record", hence >= and
  // not >.
  const bool zip64 = count >= kMarker16 || needs_zip64(directory_size) || needs_zip64(directory_offset);
  if (zip64) {
    // The ZIP64 end of central directory record, and the locator that points at it.
    Record<kZip64EndOfDirectorySize> record;
    record.set32(kZip64EcdhSigOfs, kZip64EndOfDirectorySig);
    // The record's size field leaves out the signature and itself, so it counts from the version
    // field on.
    record.set64(kZip64EcdhRecordSizeOfs, kZip64EndOfDirectorySize - kZip64EcdhVersionMadeByOfs);
    record.set16(kZip64EcdhVersionMadeByOfs, kVersionZip64);
    record.set16(kZip64EcdhVersionNeededOfs, kVersionZip64);
    record.set64(kZip64EcdhEntriesOnDiskOfs, count);
    record.set64(kZip64EcdhEntriesOfs, count);
    record.set64(kZip64EcdhDirectorySizeOfs, directory_size);
    record.set64(kZip64EcdhDirectoryOfs, directory_offset);
    record.append_to(out);
    Record<kZip64LocatorSize> locator;
    locator.set32(kZip64LocatorSigOfs, kZip64LocatorSig);
    // The ZIP64 record directly follows the directory, so it starts at this sum.
    locator.set64(kZip64LocatorRecordOfs, directory_offset + directory_size);
    locator.set32(kZip64LocatorDisksOfs, 1);
    locator.append_to(out);
  }
  Record<kEndOfDirectorySize> end;
  end.set32(kEcdhSigOfs, kEndOfDirectorySig);
  end.set16(kEcdhEntriesOnDiskOfs, zip64 ? kMarker16 : count);
  end.set16(kEcdhEntriesOfs, zip64 ? kMarker16 : count);
  end.set32(kEcdhDirectorySizeOfs, zip64 ? kMarker32 : directory_size);
  end.set32(kEcdhDirectoryOfs, zip64 ? kMarker32 : directory_offset);
  end.append_to(out);
}

}  // namespace tarvik::xlsx::native
