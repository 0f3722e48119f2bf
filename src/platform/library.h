// Dynamic libraries (dlopen, dlsym, dlclose) loaded from bytes the caller has checked: the
// bytes go into a sealed anonymous file (platform/sealed.h) and that file is loaded.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Library {
  public:
    // Loads image (the library file's bytes) under name (shown in the process's maps);
    // none when it cannot be loaded. A library that stayed in memory after its unload never
    // stands in for a later image. error_out gets the loader's reason.
    static std::unique_ptr<Library> load(std::string_view image, const std::string& name,
                                         std::string* error_out = nullptr);
    ~Library();  // unloads
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // The exported symbol, or null.
    void* symbol(const char* name) const;
    void* handle() const { return handle_; }

  private:
    Library(void* handle, int fd) : handle_(handle), fd_(fd) {}
    void* handle_;
    int fd_;
};

}  // namespace platform
