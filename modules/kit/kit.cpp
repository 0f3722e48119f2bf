/*
 * Connects a module to the host's services, converts text between GBK and Unicode, and fills fixed
 * record fields. set_services() stores the getter that service() and the configuration calls go
 * through; while there is none, service() gives null and config() its fallback. On the way into a
 * record, text passes to_gbk() and then put_field(), which uses gbk_cut() to keep characters
 * whole. text_refusal() tells beforehand whether a text would fit.
 */
#include "kit.h"

#include <iconv.h>
#include <cerrno>

#include <QDialog>
#include <QMessageBox>
#include <QPushButton>

namespace qzkit {

namespace {

qz_get_service_fn services = nullptr;
// Holds one function: a later at_end() replaces the earlier one.
void (*ending)() = nullptr;

// Converts with iconv; nothing when a character does not convert (and lossy is false).
std::optional<std::string> convert(const char* to, const char* from, std::string_view in,
                                   bool lossy, std::string_view mark) {
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    char buffer[256];
    // iconv() takes a non-const pointer, though it only reads the input.
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof buffer;
        size_t r = ::iconv(cd, &src, &left, &dst, &room);
        // Taken before the error is looked at, since iconv() has already converted the characters
        // ahead of the one it stopped at.
        out.append(buffer, static_cast<size_t>(dst - buffer));
        // E2BIG only means that the 256-byte buffer is full; the loop goes round again with the
        // rest of the input.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            if (!lossy) {
                ::iconv_close(cd);
                return std::nullopt;
            }
            // The mark stands for one byte, and conversion resumes at the next. A lone lead byte
            // at the end of the input therefore gives one mark.
            out.append(mark);
            ++src;
            --left;
        }
    }
    ::iconv_close(cd);
    return out;
}

}  // namespace

void set_services(qz_get_service_fn getter) {
    services = getter;
}

void at_end(void (*end)()) {
    ending = end;
}

void end_module() {
    // Runs while the getter is still set, so the function can use the host's services. Both
    // pointers are then cleared, and a second call does nothing.
    if (ending) ending();
    ending = nullptr;
    services = nullptr;
}

void* service(int32_t n) {
    return services ? services(n) : nullptr;
}

QString from_gbk(std::string_view bytes) {
    auto utf8 = convert("UTF-8", "GBK", bytes, true, "\xEF\xBF\xBD");
    // A lossy conversion gives nothing only when iconv has no such converter; the result is then
    // an empty text.
    return QString::fromUtf8(utf8 ? *utf8 : std::string());
}

std::optional<std::string> to_gbk(const QString& text) {
    // Kept in a variable because the view passed to convert() points into it.
    const QByteArray utf8 = text.toUtf8();
    return convert("GBK", "UTF-8", std::string_view(utf8.constData(), utf8.size()), false, {});
}

std::string field_bytes(const char* field, size_t size) {
    // A field filled to its end has no NUL, so the length is bounded by size.
    return std::string(field, ::strnlen(field, size));
}

QString field_text(const char* field, size_t size) {
    return from_gbk(field_bytes(field, size));
}

size_t gbk_cut(std::string_view bytes, size_t max) {
    size_t i = 0;
    while (i < bytes.size()) {
        // A byte from 0x81 up starts a two-byte character. Three such characters with max 5 give
        // 4, since the third would end at 6.
        size_t step = static_cast<unsigned char>(bytes[i]) >= 0x81 ? 2 : 1;
        if (i + step > max || i + step > bytes.size()) break;
        i += step;
    }
    return i;
}

bool put_field(char* field, size_t size, std::string_view bytes) {
    // Clears what a longer earlier text left behind and supplies the closing NUL. It also means
    // that bytes must not point into field.
    std::memset(field, 0, size);
    // Must come before size - 1, which would wrap round to a huge limit.
    if (size == 0) return bytes.empty();
    size_t n = gbk_cut(bytes, size - 1);
    std::memcpy(field, bytes.data(), n);
    return n == bytes.size();
}

QString text_refusal(const QString& text, size_t max_bytes) {
    auto bytes = to_gbk(text);
    if (!bytes) return QString::fromUtf8("输入的文字中有无法保存的字符，请修改后再试。");
    // The limit counts GBK bytes, not characters: a max_bytes of 31 holds 15 Chinese characters,
    // the number the message gives.
    if (bytes->size() > max_bytes)
        return QString::fromUtf8("输入的文字过长，最多%1个字节（%2个汉字）。")
            .arg(max_bytes)
            .arg(max_bytes / 2);
    return {};
}

std::string config(const std::string& key, const std::string& fallback) {
    auto get = slot<qz_config_get_fn>(QZ_SLOT_CONFIG_GET);
    const char* v = get ? get(key.c_str()) : nullptr;
    // Only a null answer brings the fallback; a value that is set but empty is returned as empty.
    return v ? std::string(v) : fallback;
}

void set_config(const std::string& key, const std::string& value) {
    if (auto set = slot<qz_config_set_fn>(QZ_SLOT_CONFIG_SET)) set(key.c_str(), value.c_str());
}

std::string own_user_code() {
    return config("user_code");
}

void finish_dialog(QDialog& dialog, const char* utf8_caption) {
    dialog.setWindowTitle(QString::fromUtf8(utf8_caption));
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog.adjustSize();
    // The minimum comes from the contents, so call this once the dialog's widgets are in place.
    dialog.setMinimumSize(dialog.sizeHint());
}

void say(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Information, QString::fromUtf8("提示"), text, QMessageBox::Ok,
                    parent);
    box.button(QMessageBox::Ok)->setText(QString::fromUtf8("确定"));
    box.exec();
}

void fill_info(void* record, int32_t code, int32_t version, const char* utf8_name, int32_t flags,
               int32_t icon) {
    auto* info = static_cast<qz_module_info*>(record);
    info->code = code;
    info->version = version;
    // A name with no GBK form is stored empty, and one too long for the field is cut.
    put_field(info->name, to_gbk(QString::fromUtf8(utf8_name)).value_or(""));
    info->flags = flags;
    info->icon = icon;
}

}  // namespace qzkit
