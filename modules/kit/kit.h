// What every built-in module shares: the host's service getter, GBK texts at the edge of Qt,
// fixed record fields, and the entry points (QZKIT_MODULE). Built against qzmodule.h alone.
#pragma once

#include <QPointer>
#include <QString>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "qzmodule.h"

class QDialog;
class QWidget;

namespace qzkit {

// The getter the host gave initDll (none before and after).
void set_services(qz_get_service_fn getter);
void* service(int32_t n);
template <class F>
F slot(int32_t n) {
    return reinterpret_cast<F>(service(n));
}

// GBK bytes to Unicode (bytes that do not convert become U+FFFD) and back (nothing when a
// character has no GBK form).
QString from_gbk(std::string_view bytes);
std::optional<std::string> to_gbk(const QString& text);
// A fixed field: its text up to the first NUL or the field's end.
QString field_text(const char* field, size_t size);
std::string field_bytes(const char* field, size_t size);
template <size_t N>
QString field_text(const char (&field)[N]) {
    return field_text(field, N);
}
// Writes bytes into a field of size bytes, zero-filled, cut on a GBK character boundary so
// that a NUL always fits. Returns whether the text was whole.
bool put_field(char* field, size_t size, std::string_view bytes);
template <size_t N>
bool put_field(char (&field)[N], std::string_view bytes) {
    return put_field(field, N, bytes);
}
// The longest prefix of bytes of at most max bytes that ends on a character boundary.
size_t gbk_cut(std::string_view bytes, size_t max);

// Why text cannot be stored in a field of max_bytes GBK bytes (a character GBK lacks, or too
// long), or empty when it can.
QString text_refusal(const QString& text, size_t max_bytes);

// The configuration value of key (GBK key and value), or fallback.
std::string config(const std::string& key, const std::string& fallback = {});
void set_config(const std::string& key, const std::string& value);
// The session's own user code ("user_code").
std::string own_user_code();

// A dialog's standard look: Chinese caption, its size fits its contents.
void finish_dialog(QDialog& dialog, const char* utf8_caption);
// Shows an information box ("提示") owned by parent.
void say(QWidget* parent, const QString& text);

// At destoryDll: runs what at_end() registered (windows the module keeps), then forgets the
// host's getter.
void at_end(void (*end)());
void end_module();

// Shows the module's one window of type W (made at the first call) in front.
template <class W>
void show_single(QPointer<W>& window) {
    if (!window) window = new W;
    window->show();
    window->raise();
    window->activateWindow();
}

void fill_info(void* record, int32_t code, int32_t version, const char* utf8_name,
               int32_t flags = 0, int32_t icon = 0);

}  // namespace qzkit

// The entry points of a module whose work is the function run(a, b).
#define QZKIT_MODULE(code, version, utf8_name, flags, icon, run)         \
    QZ_MODULE_EXPORT void getDllInfo(void* record) {                     \
        qzkit::fill_info(record, code, version, utf8_name, flags, icon); \
    }                                                                    \
    QZ_MODULE_EXPORT void initDll(qz_get_service_fn getter, intptr_t) {  \
        qzkit::set_services(getter);                                     \
    }                                                                    \
    QZ_MODULE_EXPORT int32_t work(intptr_t a, intptr_t b) {              \
        return run(a, b);                                                \
    }                                                                    \
    QZ_MODULE_EXPORT void destoryDll(void) {                             \
        qzkit::end_module();                                             \
    }

// A module that keeps windows open after work returns: end closes them at destoryDll.
#define QZKIT_MODULE_WITH_WINDOWS(code, version, utf8_name, run, end) \
    QZKIT_WINDOWS_MODULE(code, version, utf8_name, 0, 0, run, end)

// Such a module that is an application of the applications page, icon its resource id.
#define QZKIT_APPLICATION(code, version, utf8_name, icon, run, end) \
    QZKIT_WINDOWS_MODULE(code, version, utf8_name, QZ_MODULE_APPLICATION, icon, run, end)

#define QZKIT_WINDOWS_MODULE(code, version, utf8_name, flags, icon, run, end) \
    namespace {                                                               \
    int32_t qzkit_start(intptr_t a, intptr_t b) {                             \
        qzkit::at_end(end);                                                   \
        return run(a, b);                                                     \
    }                                                                         \
    }                                                                         \
    QZKIT_MODULE(code, version, utf8_name, flags, icon, qzkit_start)
