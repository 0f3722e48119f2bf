/*
 * Holds the table scripts of a store in SQLite's dialect, and brings stores made earlier up to
 * rules that came later. The two upgrade functions look at what the store already has and change
 * nothing when it is up to date. The rebuild of SYS_UPFILE cuts its statement out of work_schema,
 * so that script serves both new stores and old ones. The qz_ prefix carries meaning: the
 * authorizer and the PostgreSQL grants both tell private tables by it.
 */
#include "server/store/schema.h"

#include <string>

namespace qzserver {

// The statements have no "if not exists", so the script fails on a store that already has these
// tables. Keep the SYS_UPFILE statement free of inner semicolons and its opening words unchanged,
// as keep_file_ids_unique searches for both. The user and division columns of the per-user tables
// are named again in pg_roles.cpp and must agree with it.
const std::string_view work_schema = R"SQL(
create table sys_config (k text primary key, v text);
create table sys_ini (div text not null, user_id text not null, key text not null, value text);
create index sys_ini_user on sys_ini (div, user_id);
create table sys_division (code text primary key, name text not null, parent text, lvl integer);
create table vrnt_agency (itemid integer primary key, code text, name text, div text);
create table vrnt_user (itemid integer primary key, code text, name text, div text,
  organid integer, type integer, status integer default 1);
create table vw_funcs (code integer primary key, ver integer, fid integer, filename text);
create table m_app (id text primary key, name text, func_code text, app_pic_id text,
  win_pic_id text, b_func_code text);
create table t_user_app (user_id integer not null, user_div text not null, app_id text not null);
create table t_friend_group (id integer primary key, user_id integer not null, div_id text not null,
  friend_group_name text);
create table t_friend (user_id integer not null, div_id text not null, friend_group_id integer,
  friend_server_id integer not null, friend_div_id text not null, friend_user_id integer not null,
  friend_user_name text, friend_remark text);
create index t_friend_user on t_friend (user_id, div_id);
create index t_friend_friend on t_friend (friend_server_id, friend_div_id, friend_user_id);
create table SYS_UPFILE (id integer primary key autoincrement, filename text, filesize integer,
  type integer, md5sum text, path text, owner_div text, owner_user_id integer, created integer);
create table t_recv_files (id integer primary key, to_div text, to_user_id integer,
  from_server_id integer, from_div text, from_user_id integer, from_user_name text,
  send_msg_id integer, file_id integer, file_md5 text, file_name text, file_size integer,
  type integer default 0, remark text, state integer default 0, del_flag integer default 0,
  created integer);
create index t_recv_files_offer on t_recv_files (from_server_id, send_msg_id);

create table qz_sequence (name text primary key, next integer not null);
insert into qz_sequence values ('SEQ_FRIEND_GROUP_ID', 1);
create table qz_server (k text primary key, v text);
create table qz_account (user_id integer primary key, div text not null, user_code text not null,
  kind integer not null, user_name text not null, user_type integer not null,
  is_admin integer not null default 0, status integer not null default 1,
  pwd_salt blob not null, pwd_hash blob not null, pwd_iterations integer not null,
  unique (div, user_code, kind));
create table qz_notice (id integer primary key autoincrement, div text not null,
  user_id integer not null, body blob not null, created integer not null);
create index qz_notice_user on qz_notice (div, user_id, id);
)SQL";

// None of these is a per-user table, so ordinary users may read them and only administrators may
// write them through remote SQL.
const std::string_view organisation_schema = R"SQL(
create table t_Pubmofdep (itemid integer primary key, code text, name text, div text);
create table t_pubagency (itemid integer primary key, code text, name text, div text);
create table t_pubuser (itemid integer primary key, code text, name text, div text,
  orgtype integer, organid integer, status integer default 1);
)SQL";

// Only the index name is compared, so a changed column list under the same name would leave an
// existing index as it was.
void add_later_indexes(Database& db) {
    db.script(
        "create index if not exists t_friend_friend on t_friend (friend_server_id, friend_div_id,"
        " friend_user_id)");
}

void keep_file_ids_unique(Database& db) {
    // A database server's identity columns never give an id twice.
    if (db.dialect() != Database::Dialect::sqlite) return;
    // sqlite_master keeps the text of the create statement; instr gives the word's position in it,
    // or 0 when it is absent.
    auto rows = db.query(
        "select instr(lower(sql), 'autoincrement') from sqlite_master where name = 'SYS_UPFILE'");
    // No row means there is no such table to rebuild; a position above 0 means the rule already
    // holds.
    if (rows.empty() || int_of(rows[0][0]) > 0) return;
    // Rebuilt with the columns of the schema above; the triggers on it are made again by
    // the parts that own them.
    const std::string_view schema = work_schema;
    const size_t from = schema.find("create table SYS_UPFILE");
    // The first semicolon after the start ends the statement, and the + 1 below takes it along.
    const size_t to = schema.find(';', from);
    db.transaction([&] {
        // The old table moves aside first, since the new one needs its name.
        db.script("alter table SYS_UPFILE rename to qz_upfile_before");
        db.script(schema.substr(from, to - from + 1));
        // "select *" copies by position, so the old table must have the same columns in the same
        // order. Ids are kept, and SQLite counts on from the largest: after 1, 2 and 7 comes 8.
        db.script(
            "insert into SYS_UPFILE select * from qz_upfile_before; drop table qz_upfile_before");
    });
}

}  // namespace qzserver
