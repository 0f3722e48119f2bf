/*
 * Opens local files under locks, digests them with MD5, moves them into place without replacing an
 * existing file, and renders paths and system errors as GBK text. A digest by path chains the
 * locked open, the size and the hash on one descriptor. A move tries the cheapest method first and
 * falls back from rename to hard link to copying, as errno directs. Failures leave as QZException,
 * and the text helpers degrade gracefully, so that an unconvertible path can still be named in a
 * message.
 */
#include "transfer/local_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/stop_scope.h"
#include "platform/text.h"
#include "wsclient/crypto.h"
#include "wsclient/errors.h"

namespace transfer {

using wsclient::QZException;

namespace {

// Reads of 16 pages: the digest is the same as from page-sized reads, with a sixteenth of
// the system calls, which otherwise cost a noticeable share of the time.
constexpr size_t md5_block = 16 * 4096;

bool lock_held_elsewhere(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EACCES;
}

// Called through syscall, so a failure is -1 with the reason in errno, which move_no_replace uses
// to choose its fallback.
int renameat2_noreplace(const char* from, const char* to) {
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

// Copies from into a new file to (never an existing one), then removes from.
void copy_then_remove(const std::string& from, const std::string& to) {
    FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) throw QZException(wsclient::err_write_file, errno_text(errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw QZException(wsclient::err_write_file, errno_text(errno));
    // O_EXCL makes the existence check and the creation one step; a file that appears at the last
    // moment gives EEXIST and is left untouched.
    FileHandle out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!out) {
        if (errno == EEXIST) throw QZException(wsclient::err_target_exists, path_text(to));
        throw QZException(wsclient::err_write_file, errno_text(errno));
    }
    // The error comes in as an argument because closing and unlinking may overwrite errno. This
    // runs only after the exclusive create succeeded, so the file it unlinks is the one made here.
    auto fail = [&](int e) {
        out.reset();
        ::unlink(to.c_str());
        throw QZException(wsclient::err_write_file, errno_text(e));
    };
    uint64_t left = static_cast<uint64_t>(st.st_size);
    while (left > 0) {
        // With null offsets both descriptors' own positions advance, so the read/write branch
        // below can take over at any point and continue from the same place.
        ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL)) {
            char buf[65536];
            ssize_t r = ::read(in.get(), buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            // End of file before the size taken at the start is an error: a shortened copy must
            // not lead to the source being removed.
            if (r <= 0) fail(r < 0 ? errno : EIO);
            for (ssize_t off = 0; off < r;) {
                ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(r - off));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) fail(w < 0 ? errno : EIO);
                off += w;
            }
            n = r;
        } else if (n <= 0) {
            fail(n < 0 ? errno : EIO);
        }
        left -= static_cast<uint64_t>(n);
    }
    // Delayed write errors surface here, while the source still exists; removing it first could
    // lose the only good copy.
    if (::fsync(out.get()) != 0) fail(errno);
    out.reset();
    ::unlink(from.c_str());
}

}  // namespace

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Marking the handle empty makes a second reset harmless; the kernel may already have given
    // the old number to another file.
    fd_ = -1;
}

std::string errno_text(int e) {
    char buf[256];
    // The GNU form may return a static string and leave buf unused, so only the returned pointer
    // is read.
    const char* t = ::strerror_r(e, buf, sizeof buf);
    try {
        return platform::gbk(t);
    } catch (const platform::TextError&) {
        return t;
    }
}

namespace {

// The length of the UTF-8 sequence that begins at s[i], with its code point; 0 for none.
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t n = lead < 0x80         ? 1
               : (lead >> 5) == 6  ? 2
               : (lead >> 4) == 14 ? 3
               : (lead >> 3) == 30 ? 4
                                   : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // The mask keeps the lead byte's payload bits, and each continuation byte adds six. For E6 96
    // 87, n is 3 and the mask 0x0F: 0x6, then 0x196, then 0x6587.
    cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return n;
}

}  // namespace

// Converts the whole path at once when possible. Otherwise it goes sequence by sequence, so one
// bad character costs only itself: a stray byte FF becomes <FF>, and U+1F600, which GBK lacks,
// becomes <U+1F600>.
std::string path_text(std::string_view native_path) {
    try {
        return platform::gbk(native_path);
    } catch (const platform::TextError&) {
    }
    std::string out;
    char mark[16];
    for (size_t i = 0; i < native_path.size();) {
        uint32_t cp = 0;
        const size_t n = utf8_sequence(native_path, i, cp);
        if (n == 0) {
            std::snprintf(mark, sizeof mark, "<%02X>", static_cast<unsigned char>(native_path[i]));
            out += mark;
            // Skipping a single byte lets decoding pick up again at the next valid lead byte.
            ++i;
            continue;
        }
        try {
            out += platform::gbk(native_path.substr(i, n));
        } catch (const platform::TextError&) {
            std::snprintf(mark, sizeof mark, "<U+%04X>", static_cast<unsigned>(cp));
            out += mark;
        }
        i += n;
    }
    return out;
}

// Unlike path_text, this refuses a name it cannot convert exactly; the substitute marks appear
// only in the error message.
std::string wire_name_or_throw(const std::string& native_name, int32_t code) {
    try {
        return platform::gbk(native_name);
    } catch (const platform::TextError&) {
        static const std::string t = platform::gbk("文件名含有无法转换为GBK的字符: ");
        throw QZException(code, t + path_text(native_name));
    }
}

FileHandle open_exclusive(const std::string& path) {
    FileHandle f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) throw QZException(wsclient::err_open_file, errno_text(errno));
    static const std::string in_use = platform::gbk("文件正在被使用!");
    // The record lock sees holders that use fcntl locks, flock those that use flock; a
    // read-only descriptor can only take a shared record lock, which still stops writers.
    struct flock rl {};
    rl.l_type = F_RDLCK;
    rl.l_whence = SEEK_SET;
    // The zeroed start and length cover the whole file, however far it grows. The lock belongs to
    // this open file description, so closing another descriptor of the same file does not drop it.
    if (::fcntl(f.get(), F_OFD_SETLK, &rl) != 0) {
        int e = errno;
        if (lock_held_elsewhere(e)) throw QZException(wsclient::err_open_file, in_use);
        // EINVAL and ENOLCK mean that this kind of lock is unavailable here, not that someone
        // holds it, so the open goes on without it.
        if (e != EINVAL && e != ENOLCK) throw QZException(wsclient::err_open_file, errno_text(e));
    }
    if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        if (e == EWOULDBLOCK) throw QZException(wsclient::err_open_file, in_use);
        if (e != ENOLCK && e != EINVAL) throw QZException(wsclient::err_open_file, errno_text(e));
    }
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) throw QZException(wsclient::err_open_file, errno_text(errno));
    // A read-only open also succeeds on a directory, hence the explicit check for a regular file.
    if (!S_ISREG(st.st_mode)) throw QZException(wsclient::err_open_file, errno_text(EISDIR));
    // Both locks last as long as the returned handle keeps the descriptor open.
    return f;
}

uint64_t file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw QZException(wsclient::err_read_file, errno_text(errno));
    return static_cast<uint64_t>(st.st_size);
}

// Hashes exactly size bytes from offset 0. Because pread is given its offset, the descriptor's
// position neither matters nor changes.
std::string md5_of(int fd, uint64_t size) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) throw QZException(wsclient::err_no_resources);
    struct Free {
        EVP_MD_CTX* c;
        ~Free() { EVP_MD_CTX_free(c); }
    } free_ctx{ctx};
    if (EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) throw QZException(wsclient::err_unknown);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<unsigned char[]> block(new unsigned char[md5_block]);
    uint64_t done = 0;
    while (done < size) {
        // A large file takes seconds: its window may have gone meanwhile.
        if (platform::stop_requested()) throw QZException(wsclient::err_cancelled);
        // The last read is cut to what remains: 150000 bytes are asked for as 65536, 65536 and
        // 18928.
        size_t want = static_cast<size_t>(std::min<uint64_t>(md5_block, size - done));
        ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw QZException(wsclient::err_read_file, errno_text(errno));
        // The file ended before size bytes were read; a digest of the shorter content would pass
        // for that of the whole.
        if (n == 0) throw QZException(wsclient::err_read_file);
        EVP_DigestUpdate(ctx, block.get(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    unsigned char digest[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    return wsclient::lower_hex(digest, sizeof digest);
}

void file_md5(const std::string& path, char out[32]) {
    FileHandle f = open_exclusive(path);
    std::string hex = md5_of(f.get(), file_size(f.get()));
    // Sixteen digest bytes give 32 hex digits; out receives no terminating NUL.
    std::memcpy(out, hex.data(), 32);
}

void move_no_replace(const std::string& from, const std::string& to) {
    if (renameat2_noreplace(from.c_str(), to.c_str()) == 0) return;
    int e = errno;
    if (e == EEXIST) throw QZException(wsclient::err_target_exists, path_text(to));
    // A rename cannot cross file systems, so the contents have to be copied.
    if (e == EXDEV) return copy_then_remove(from, to);
    if (e == EINVAL || e == ENOSYS) {
        // File systems without the no-replace rename: a hard link never replaces either.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        // The link attempt has its own errno, which replaces the rename's for the checks and the
        // message below.
        e = errno;
        if (e == EEXIST) throw QZException(wsclient::err_target_exists, path_text(to));
        if (e == EXDEV) return copy_then_remove(from, to);
    }
    throw QZException(wsclient::err_write_file, errno_text(e));
}

}  // namespace transfer
