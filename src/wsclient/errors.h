// The application exception and its code tables.
//
// Every layer of the work-server client and of the transfers fails by throwing
// QZException; service wrappers catch it and show() it.
#pragma once

#include <cstdint>
#include <string>

namespace wsclient {

struct QZException {
    QZException(int32_t c, std::string t = {}) : code(c), text(std::move(t)) {}
    int32_t code;
    std::string text;  // GBK; empty means the code's own text
};

// Application error codes used by name in the code.
enum AppError : int32_t {
    err_unknown = 1,
    err_connection_broken = 2,
    err_open_file = 3,
    err_read_file = 4,
    err_write_file = 5,
    err_upload_refused = 6,
    err_upload_data = 7,
    err_upload_finish = 8,
    err_download_refused = 9,
    err_md5_mismatch = 10,
    err_delete_file = 11,
    err_bad_login = 12,
    err_not_connected = 13,
    err_target_exists = 14,
    err_unknown_module = 15,
    err_invalid_module = 16,
    err_no_resources = 17,
    err_sql = 18,
    err_command = 19,
    err_bad_index = 20,
    err_unsupported = 21,
    err_transfer_feedback = 22,
    err_null_pointer = 23,
    err_already_logged_in = 24,
    err_file_expired_info = 25,
    err_file_info = 26,
    err_cancelled = 27,
    err_friend_server_down = 28,
    err_not_admin = 29,
    err_file_expired = 30,
    err_user_config = 31,
};

// The application error text of code (GBK); empty outside 1..31.
const std::string& error_text(int32_t code);

// The transfer status text of code (GBK); empty where the table has no entry.
const std::string& transfer_status_text(int32_t code);

// Transfer status codes used by name, by the two sides of the folder exchanges.
enum TransferStatus : int32_t {
    st_connection_broken = 7,
    st_server_no_space = 18,
    st_enough_space = 19,
    st_upload_granted = 20,
    st_create_directory_failed = 22,
    st_create_file_failed = 24,
    st_folder_uploaded = 27,
    st_file_upload_failed = 28,
    st_file_received = 29,
    st_file_stored = 31,
    st_server_exception = 32,
    st_download_granted = 33,
    st_directory_request_failed = 34,
    st_directory_info = 35,
    st_path_error = 36,
    st_no_space = 38,
    st_directory_exists = 39,
    st_create_granted = 40,
    st_contents_granted = 41,
    st_file_transferred = 42,
    st_unknown_kind = 43,
    st_invalid_directory = 45,
    st_bad_length = 48,
};

// The caption and message show() uses for e: the exception's own text under the code's
// text, or the code's text under "提示" when the exception carries none.
struct Shown {
    std::string caption;
    std::string text;
};
Shown shown_form(const QZException& e);

// Shows e in a modal error box through the installed prompts.
void show(const QZException& e);

// Runs f; a QZException from it is shown and gives failure instead.
template <class R, class F>
R shown_or(R failure, F&& f) {
    try {
        return f();
    } catch (const QZException& e) {
        show(e);
        return failure;
    }
}

}  // namespace wsclient
