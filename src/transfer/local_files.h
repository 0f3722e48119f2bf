// Local files as the transfers use them: exclusive opening, MD5 of a file, moving a finished
// download into place without ever replacing a file, and the texts of system errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfer {

// An open file descriptor, closed when it goes.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& o) noexcept : fd_(o.release()) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

  private:
    int fd_ = -1;
};

// The system's text for errno value e, as GBK.
std::string errno_text(int e);
// A native path for a message text (GBK): a character GBK cannot hold is shown as its code
// point ("<U+1F642>"), a byte that is no UTF-8 as "<FF>", so the text stays readable.
std::string path_text(std::string_view native_path);
// A local name as it goes on the wire (GBK); one that GBK cannot hold throws
// QZException(code) that shows the name.
std::string wire_name_or_throw(const std::string& native_name, int32_t code);

// Opens path for reading with exclusive sharing: an open-file-description lock and a flock,
// both without waiting. Application error 3: "文件正在被使用!" when another holder has the
// file locked, otherwise the system's text.
FileHandle open_exclusive(const std::string& path);

// Size of an open file; application error 4 when it cannot be read.
uint64_t file_size(int fd);

// MD5 of the first size bytes of fd, read from the start in whole pages, as 32
// lower-case hex digits. A read that ends early is application error 4.
std::string md5_of(int fd, uint64_t size);

// MD5 text of the file at path (opened exclusively) into out (32 bytes, no terminator).
void file_md5(const std::string& path, char out[32]);

// Moves from to to, never replacing an existing to: application error 14 with the target's
// path when one exists, 5 with the system's text otherwise. Across file systems the file is
// copied and the source removed.
void move_no_replace(const std::string& from, const std::string& to);

}  // namespace transfer
