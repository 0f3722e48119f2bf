#include "shell/groups/group_events.h"

#include <charconv>

#include "wsclient/config_store.h"

namespace shell {
namespace {

std::optional<int32_t> number(const qzrt::CMapData& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    const std::string& s = it->second;
    int32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string text(const qzrt::CMapData& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Big-endian reads that fail, rather than run past the end, on a short content.
class Reader {
  public:
    explicit Reader(std::string_view b) : bytes_(b) {}
    bool int16(int32_t& out) { return integer(2, out); }
    bool int32(int32_t& out) { return integer(4, out); }
    // An int32 length and that many bytes; what arrived of them when the content ends early.
    bool string(std::string& out) {
        int32_t n = 0;
        if (!int32(n) || n < 0) return false;
        std::size_t take = std::min<std::size_t>(static_cast<uint32_t>(n), left());
        out.assign(bytes_.substr(at_, take));
        at_ += take;
        return take == static_cast<std::size_t>(n);
    }

  private:
    std::size_t left() const { return bytes_.size() - at_; }
    bool integer(std::size_t width, int32_t& out) {
        if (left() < width) return false;
        uint32_t v = 0;
        for (std::size_t i = 0; i < width; ++i)
            v = (v << 8) | static_cast<uint8_t>(bytes_[at_ + i]);
        at_ += width;
        out = width == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
        return true;
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

bool read_fields(Reader& r, GroupEvent& e) {
    auto texts = [&](int n) {
        for (int i = 0; i < n; ++i) {
            e.texts.emplace_back();
            if (!r.string(e.texts.back())) return false;
        }
        return true;
    };
    switch (e.number) {
        case event_member_added:
            return texts(3);
        case event_group_changed:
            return texts(2);
        case event_file_shared:
            return r.int32(e.file.groupfile_id) && r.int32(e.file.file_sid) &&
                   r.int32(e.file.file_id) && r.string(e.file.file_name) &&
                   r.string(e.file.file_size) && r.int32(e.file.file_type) &&
                   r.string(e.file.file_md5);
        case event_file_deleted:
            return r.int32(e.file.groupfile_id);
        default:
            return true;
    }
}

}  // namespace

std::optional<GroupPush> read_group_push(const qzrt::CMapData& map) {
    GroupPush p;
    auto group_id = number(map, "group_id");
    auto id = number(map, "id");
    auto sid = number(map, "user_sid");
    auto uid = number(map, "user_id");
    auto flag = number(map, "flag");
    if (!group_id || !id || !sid || !uid || !flag) return std::nullopt;
    p.group_id = *group_id;
    p.id = *id;
    p.user.user_sid = *sid;
    p.user.user_id = *uid;
    p.flag = *flag;
    p.user.user_dcode = text(map, "user_dcode");
    p.user.user_dname = text(map, "user_dname");
    p.user.user_code = text(map, "user_code");
    p.user.user_name = text(map, "user_name");
    p.msg = text(map, "msg");
    p.ctime = text(map, "ctime");
    return p;
}

std::optional<GroupEvent> read_group_event(std::string_view content) {
    Reader r(content);
    int32_t format = 0;
    GroupEvent e;
    if (!r.int16(format) || !r.int16(e.number)) return std::nullopt;
    if (format != 1 || e.number < 1 || e.number > event_last) return std::nullopt;
    // The outer length is read past, not trusted: the notice's own prefix counts its bytes.
    int32_t notice_length = 0;
    e.complete = r.int32(notice_length) && r.string(e.notice) && read_fields(r, e);
    return e;
}

GroupIdentity GroupIdentity::from_session() {
    GroupIdentity me;
    if (auto* c = wsclient::current_config()) {
        me.user_sid = c->get_int("workserver_id", -1);
        me.user_dcode = c->get("division", "000000");
        me.user_id = c->get_int("user_id", -1);
    }
    return me;
}

}  // namespace shell
