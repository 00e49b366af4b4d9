// Whole-file replacement: the content goes to a new temporary file beside the target, which is
// renamed over the target only when complete. A failure at any step (a full disk, a failing
// writer) leaves the previous file intact and no temporary file behind.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.hpp"
#include "common/names.hpp"

namespace tarvik {

// Runs a blocking system call with the interpreter lock released; `call` returns an errno value
// (0 for success), taken before the lock is taken back.
template <class Call>
int without_gil(Call&& call) {
  PyThreadState* thread = PyEval_SaveThread();
  const int error = call();
  PyEval_RestoreThread(thread);
  return error;
}

class AtomicFile {
 public:
  // `target` is the path as the caller gave it (str or path-like); errors name it. Through a
  // symbolic link, the file it points at is replaced, as writing the path directly would.
  AtomicFile(PyObject* target, const char* prefix) : shown_(path_text(target)) {
    Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
    Ref real = Ref::steal(PyObject_CallMethod(os_path.get(), "realpath", "O", shown_.get()));
    Ref directory = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", real.get()));
    Ref real_bytes = fs_bytes(real.get());
    Ref directory_bytes = fs_bytes(directory.get());
    target_path_ = PyBytes_AS_STRING(real_bytes.get());
    std::string folder = PyBytes_AS_STRING(directory_bytes.get());
    if (!folder.empty() && folder.back() != '/') folder += '/';

    for (int attempt = 0;; ++attempt) {
      unsigned char random[12];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        raise_os_error(errno, shown_.get());
      static constexpr char hex[] = "0123456789abcdef";
      std::string path = folder + prefix;
      for (unsigned char byte : random) {
        path += hex[byte >> 4];
        path += hex[byte & 15];
      }
      path += ".tmp";
      int descriptor = -1;
      const int error = without_gil([&] {
        descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return descriptor < 0 ? errno : 0;
      });
      if (error == 0) {
        temp_path_ = std::move(path);
        fd_ = descriptor;
        break;
      }
      if (error != EEXIST || attempt >= 100) raise_os_error(error, shown_.get());
    }
  }

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Removes the temporary file unless it was committed; a pending Python error is kept.
  ~AtomicFile() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !temp_path_.empty()) unlink(temp_path_.c_str());
  }

  // The temporary file's path as a str, for writers that open the file by name.
  Ref temp_path_text() const {
    return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(temp_path_.data(), static_cast<Py_ssize_t>(temp_path_.size())));
  }

  // The target's path as the caller gave it (a str), the name errors carry.
  PyObject* target_text() const noexcept { return shown_.get(); }

  // The temporary file's file-system path.
  const std::string& temp_path() const noexcept { return temp_path_; }

  // The open temporary file (write-only), for writers that write to it directly.
  int descriptor() const noexcept { return fd_; }

  // Writes all of `data` with the interpreter lock released.
  void write(const char* data, size_t size) {
    const int error = without_gil([&] { return write_all(fd_, data, size); });
    if (error != 0) raise_os_error(error, shown_.get());
  }

  // Same, for a thread that does not hold the interpreter lock: returns the errno value.
  static int write_all(int descriptor, const char* data, size_t size) noexcept {
    while (size > 0) {
      const ssize_t written = ::write(descriptor, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return 0;
  }

  // Makes the content durable, gives it an existing target's permission bits and renames it over
  // the target. Errors name the target as the caller gave it.
  void commit() {
    const int error = without_gil([&] {
      struct stat existing;
      if (stat(target_path_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (fchmod(fd_, existing.st_mode & 07777) != 0) return errno;
      }
      if (fsync(fd_) != 0) return errno;
      const int closed = close(fd_);
      fd_ = -1;
      if (closed != 0) return errno;
      if (rename(temp_path_.c_str(), target_path_.c_str()) != 0) return errno;
      return 0;
    });
    if (error != 0) raise_os_error(error, shown_.get());
    committed_ = true;
  }

 private:
  // os.fspath(target), as a str.
  static Ref path_text(PyObject* target) {
    Ref path = Ref::steal(PyOS_FSPath(target));
    if (PyBytes_Check(path.get())) return Ref::steal(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(path.get())));
    return path;
  }

  static Ref fs_bytes(PyObject* text) { return Ref::steal(PyUnicode_EncodeFSDefault(text)); }

  Ref shown_;
  std::string target_path_;
  std::string temp_path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace tarvik
