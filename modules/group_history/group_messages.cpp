#include "group_messages.h"

#include "kit.h"

namespace group_history {

namespace {

// The caller must have checked that at + n lies within s. The unsigned cast keeps bytes of 0x80
// and above from being sign-extended: 01 90 gives 400.
uint32_t big_endian(const std::string& s, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

QString text(const char* gbk) {
    return qzkit::from_gbk(gbk ? std::string_view(gbk) : std::string_view());
}

// A list's record at i, when the list has one there.
template <class T>
const T* item(const qz_record_list& list, int32_t i) {
    return list.items ? reinterpret_cast<const T*>(list.items[i]) : nullptr;
}

// Frees what a load left in p whatever happens.
struct HeldList {
    qz_record_list* p = nullptr;
    ~HeldList() {
        if (p) qzkit::slot<qz_free_record_list_fn>(QZ_SLOT_FREE_RECORD_LIST)(&p);
    }
};

}  // namespace

std::vector<Group> groups_of(const qz_record_list& list) {
    std::vector<Group> out;
    for (int32_t i = 0; i < list.count; ++i)
        if (auto* g = item<qz_group_info>(list, i))
            out.push_back({g->group_id, text(g->group_name)});
    return out;
}

// int16 format 1, int16 event, int32 notice length, then the notice as an int32-length text:
// its own length decides how many bytes it has.
std::optional<std::string> event_text(const std::string& content) {
    if (content.size() < 12 || big_endian(content, 0, 2) != 1) return std::nullopt;
    const uint32_t event = big_endian(content, 2, 2);
    if (event < 1 || event > 7) return std::nullopt;
    const uint32_t n = big_endian(content, 8, 4);
    if (n > content.size() - 12) return std::nullopt;
    return content.substr(12, n);
}

std::vector<qzkit::ChatLine> lines_of(const qz_record_list& list, const std::string& own_name) {
    std::vector<qzkit::ChatLine> out;
    for (int32_t i = 0; i < list.count; ++i) {
        auto* m = item<qz_group_message>(list, i);
        if (!m || !m->msg || m->msg_length < 0) continue;
        const std::string content(m->msg, static_cast<size_t>(m->msg_length));
        std::optional<qzkit::ChatContent> c;
        if (m->flag == 2) {
            if (auto notice = event_text(content)) {
                c.emplace();
                c->text = qzkit::from_gbk(*notice);
            }
        } else {
            c = qzkit::read_chat_content(content);
        }
        if (!c) continue;
        qzkit::one_break_per_line_end(*c);
        const QString when = text(m->ctime);
        const std::string sender = m->user.user_name ? m->user.user_name : "";
        out.push_back({when.left(10), when, m->flag != 2 && !own_name.empty() && sender == own_name,
                       m->flag == 2 ? QString::fromUtf8("群通知") : qzkit::from_gbk(sender),
                       std::move(*c)});
    }
    return out;
}

std::optional<std::vector<Group>> load_groups() {
    auto load = qzkit::slot<qz_load_group_info_fn>(QZ_SLOT_LOAD_GROUP_INFO);
    if (!load) return std::nullopt;
    HeldList list;
    if (load(&list.p) != 0 || !list.p) return std::nullopt;
    return groups_of(*list.p);
}

std::optional<std::vector<qzkit::ChatLine>> load_lines(int32_t group_id) {
    auto load = qzkit::slot<qz_load_group_list_fn>(QZ_SLOT_LOAD_GROUP_MSG_HIS);
    if (!load) return std::nullopt;
    HeldList list;
    if (load(group_id, &list.p) != 0 || !list.p) return std::nullopt;
    return lines_of(*list.p, qzkit::config("user_name"));
}

}  // namespace group_history
