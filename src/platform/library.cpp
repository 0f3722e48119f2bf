#include "platform/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sealed.h"

namespace platform {
namespace {

// A library of this path that is still in memory; the loader matches by path before it
// opens anything, so it would hand that one back instead of the new image.
bool resident(const std::string& path) {
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    ::dlclose(h);
    return true;
}

}  // namespace

std::unique_ptr<Library> Library::load(std::string_view image, const std::string& name,
                                       std::string* error_out) {
    auto fail = [&](const std::string& why) -> std::unique_ptr<Library> {
        if (error_out) *error_out = why;
        return nullptr;
    };
    int fd = sealed_copy(image, name);
    if (fd < 0) return fail("cannot make the library image");
    // A library that could not be unloaded keeps its descriptor (see the destructor), so its
    // path is not handed out again; should the number be free anyway, the image moves on to
    // another one rather than be mistaken for the resident library.
    for (int tries = 0; resident(descriptor_path(fd)); ++tries) {
        int other = tries < 64 ? ::fcntl(fd, F_DUPFD_CLOEXEC, fd + 1) : -1;
        ::close(fd);
        if (other < 0) return fail("every path for the library is held by a resident one");
        fd = other;
    }
    void* h = ::dlopen(descriptor_path(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        ::close(fd);
        return fail(e ? e : "dlopen failed");
    }
    return std::unique_ptr<Library>(new Library(h, fd));
}

Library::~Library() {
    ::dlclose(handle_);
    // A library the loader keeps (a "unique" C++ symbol, a nodelete flag) still names this
    // descriptor's path: the descriptor stays open so that no later image gets the path.
    if (!resident(descriptor_path(fd_))) ::close(fd_);
}

void* Library::symbol(const char* name) const {
    return ::dlsym(handle_, name);
}

}  // namespace platform
