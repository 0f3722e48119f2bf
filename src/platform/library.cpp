#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<Library> Library::load(std::string_view image, const std::string& name,
                                       std::string* error_out) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<Library> {
        if (error_out) *error_out = why;
        return nullptr;
    };
    // The name only labels the mapping; the kernel takes at most 249 bytes of it.
    int fd = ::memfd_create(name.substr(0, 200).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail("memfd_create failed");
    size_t done = 0;
    while (done < image.size()) {
        ssize_t n = ::write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return fail("cannot write the library image");
        }
        done += static_cast<size_t>(n);
    }
    ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // The loader matches libraries by path before it opens anything: a library that was
    // loaded from a descriptor with this number and never unloaded would come back.
    if (void* stale = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        ::dlclose(stale);
        ::close(fd);
        return fail("an earlier library of the same path is still loaded");
    }
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        ::close(fd);
        return fail(e ? e : "dlopen failed");
    }
    return std::unique_ptr<Library>(new Library(h, fd));
}

Library::~Library() {
    ::dlclose(handle_);
    ::close(fd_);
}

void* Library::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace platform
