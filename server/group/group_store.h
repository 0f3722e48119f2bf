// The group server's database: groups, members, messages and shared files, one method per
// operation a member asks for. Each change tells the members concerned through the
// notifier. Results: 0 done, 1 no such group or not a member, 2 not allowed, 3 bad or over
// a limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/group/group_notifier.h"
#include "server/store/database.h"

namespace qzserver {

struct NewGroup {
    int64_t id = 0;
    std::string ctime;
};

struct GroupUpdate {
    int32_t group = 0;
    std::string name;
    std::string bulletin;
};

struct MemberList {
    int32_t group = 0;
    std::vector<GroupUser> users;
};

struct GroupMessage {
    int32_t group = 0;
    std::string content;
};

struct SharedFile {
    int32_t group = 0;
    int32_t sid = 0;  // the work server that holds the file
    int32_t file_id = 0;
    std::string name;
    std::string size;
    int32_t type = 0;
    std::string md5;
};

// The ids stay as the client sent them: each is read when its turn comes, so a bad one ends
// the request after the files before it are gone.
struct FileList {
    int32_t group = 0;
    std::vector<std::string> ids;
};

struct GroupLoad {
    std::string type;  // loadGroupInfo, loadGroupInfoById, loadGroupUser, ...
    int32_t group = 0;
};

// What a load answers: a refusal, or columns × rows cells.
struct GroupTable {
    std::string refusal;
    int32_t columns = 0;
    int32_t rows = 0;
    std::vector<std::string> cells;
};

struct GroupServerName {
    int32_t id = 0;
    std::string name;
};

class GroupStore {
  public:
    // Opens group.db, creating the tables it lacks.
    GroupStore(const std::filesystem::path& file, GroupNotifier& notifier);

    static void write_schema(Database& db);
    GroupServerName server_name();

    // Empty when the name is.
    std::optional<NewGroup> create(const GroupUser& me, const std::string& name);
    int update(const GroupUser& me, const GroupUpdate& u);
    int dissolve(const GroupUser& me, int32_t group);
    int add_members(const GroupUser& me, const MemberList& list);
    int remove_members(const GroupUser& me, const MemberList& list);
    int quit(const GroupUser& me, int32_t group);
    int send_message(const GroupUser& me, const GroupMessage& m);
    int share_file(const GroupUser& me, const SharedFile& f);
    int downloaded(const GroupUser& me, int32_t groupfile_id);
    int delete_files(const GroupUser& me, const FileList& list);

    // Every load but the user's own group list names a group (an unknown one too: it is
    // refused after the membership check).
    static bool load_names_group(const std::string& type);
    GroupTable load(const GroupUser& me, const GroupLoad& l);

  private:
    int flag_of(const GroupUser& u, int32_t group);
    void add_member(int32_t group, const GroupUser& u, int flag);
    void remove_member(int32_t group, const GroupUser& u);
    std::vector<GroupUser> members(int32_t group);
    std::string group_name(int32_t group);
    void push(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about, int flag,
              const std::string& content, int64_t id, const std::string& ctime);
    void event(const std::vector<GroupUser>& to, int32_t group, const GroupUser& about,
               const std::string& content);

    std::unique_ptr<Database> db_;
    GroupNotifier& notifier_;
};

}  // namespace qzserver
