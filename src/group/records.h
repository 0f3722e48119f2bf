// What the group loads return: records owned by the caller, freed as one record or as a
// whole list (wsclient/record.h). Int fields are -1 until filled.
#pragma once

#include <string>

#include "wsclient/record.h"

namespace group {

using wsclient::OwnedRecord;
using wsclient::RecordList;

// A user of some work server; these six values are six table columns wherever a user is
// listed.
struct UserRecord {
    int user_sid = -1;
    std::string user_dcode;
    std::string user_dname;
    int user_id = -1;
    std::string user_code;
    std::string user_name;
};

// A user record handed over in a list (members to add or remove).
struct UserItem : OwnedRecord, UserRecord {
    UserItem() = default;
    explicit UserItem(const UserRecord& u) : UserRecord(u) {}
};

struct GroupInfo : OwnedRecord {
    int group_id = -1;
    std::string group_name;
    std::string group_bulletin;
    std::string ctime;
    int flag = -1;  // 1: the logged-in user administers the group
};

struct GroupMember : OwnedRecord {
    UserRecord user;
    int flag = -1;     // 1: administrator
    std::string kept;  // kept with the member, never shown
};

struct GroupMessage : OwnedRecord {
    int group_id = -1;
    UserRecord user;
    std::string msg;
    std::string ctime;
    int flag = -1;
};

struct GroupFile : OwnedRecord {
    int groupfile_id = -1;
    int file_sid = -1;
    int file_id = -1;
    std::string file_name;
    std::string file_size;
    int file_type = -1;  // non-zero: a folder
    std::string file_md5;
    UserRecord user;  // the uploader
    std::string ctime;
};

// The typed record at index i of a list filled by a load.
template <class T>
T* record_at(const RecordList& list, std::size_t i) {
    return dynamic_cast<T*>(list.at(i));
}

}  // namespace group
