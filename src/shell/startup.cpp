#include "shell/startup.h"

#include "group/pool.h"
#include "group/services.h"
#include "platform/prompts.h"
#include "platform/text.h"
#include "shell/login/user_secret.h"
#include "shell/modules/module_host.h"
#include "shell/services.h"
#include "shell/session_start.h"
#include "transfer/services.h"
#include "wsclient/config_store.h"
#include "wsclient/errors.h"
#include "wsclient/query.h"
#include "wsclient/session.h"

namespace shell {
namespace {

void progress(int kind, int amount, const char* utf8_text) {
    platform::prompts().progress(platform::ProgressWindow::startup, kind, amount,
                                 utf8_text ? platform::gbk(utf8_text) : std::string());
}

// Dereferences without a check, so it may be called only after init_core and before shutdown()
// drops the store.
wsclient::ConfigStore& store() {
    return *wsclient::current_config();
}

}  // namespace

void install_all_services() {
    wsclient::install_services();
    transfer::install_services();
    group::install_services();
    install_module_services();
}

PollWindows StartupHost::poll_windows(platform::MessageTarget* main,
                                      platform::MessageTarget* notice) {
    return {main, notice, {}, {}};
}

Startup::Startup(StartupHost& host, Login login)
    : host_(host), login_(login ? std::move(login) : Login(start_session)) {}

Startup::~Startup() {
    stop_polling();
}

bool Startup::run(std::vector<std::string> tokens) {
    arguments_ = std::move(tokens);
    // The steps in their order; a step that returns false ends start-up there.
    if (group_client_only(arguments_)) return true;
    install_all_services();
    init_core();
    if (host_.self_update_handover(arguments_)) return false;
    if (!log_in()) return false;
    // A crash later must not lose the remembered password and what the login set.
    if (wsclient::ConfigStore* c = wsclient::current_config()) c->save_local();
    if (!read_division()) return false;
    if (!upload_or_check_version()) return false;
    if (!run_auto_load_module()) return false;
    if (!load_applications()) return false;
    open_windows();
    start_poller(Poller::Kind::poll);
    apply_logout_type();
    start_group_client();
    return true;
}

bool Startup::log_in() {
    // A failed command-line login sets this, so the loop opens the dialog instead of trying the
    // remembered login.
    bool forced = false;
    if (auto a = auto_login(arguments_)) {
        if (login_(a->ip, a->port, a->division, a->user_code, a->password) == 0) {
            // Stored only after success; read_division and apply_logout_type read the division and
            // the user code back from here.
            config_set("ServerInfo@ip", a->ip);
            config_set("ServerInfo@port", a->port_text);
            config_set("ServerInfo@div", a->division);
            config_set("user_code", a->user_code);
            config_set("user_pwd", a->password);
            config_set("autologin", "1");
            // The marker and its five values make six tokens at the front. Without them the later
            // steps see only what followed the login.
            arguments_.erase(arguments_.begin(), arguments_.begin() + 6);
            return true;
        }
        forced = true;
    }
    return login_loop(forced);
}

bool Startup::upload_or_check_version() {
    if (upload_app(arguments_)) {
        host_.upload_client();
        return false;
    }
    progress(1, 1, "升级程序...");
    return host_.version_check();
}

bool Startup::run_auto_load_module() {
    auto id = auto_load(arguments_);
    if (!id) return true;
    start_poller(Poller::Kind::keep_alive);
    config_set("autoload", std::to_string(*id));
    progress(2, 0, nullptr);
    service<qz_run_module_fn>(QZ_SLOT_RUN_MODULE)(static_cast<int32_t>(*id), 0, 0);
    host_.run_module_windows();
    return false;
}

bool Startup::load_applications() {
    ModuleHost* modules = module_host();
    // A missing module host ends start-up just as a failed list does.
    return modules && modules->load_app_list();
}

void Startup::open_windows() {
    progress(1, 2, "获取好友信息...");
    main_window_ = host_.open_main_window();
    // The progress window closes between making the main window and showing it, so the two are not
    // on screen together.
    progress(2, 0, nullptr);
    host_.show_main_window();
    notice_window_ = host_.open_notice_window();
}

void Startup::apply_logout_type() {
    // The setting is kept per user: user code "abc" gives the key "abcConfig#logouttype". A user
    // without one gets "0" written, so the next start finds a value.
    std::string logout_key = store().get("user_code", "") + "Config#logouttype";
    auto logout_type = config_get(logout_key);
    if (!logout_type)
        config_set(logout_key, "0");
    else if (*logout_type == "1" && main_window_)
        main_window_->post(platform::msg_open_file_manager);
}

void Startup::start_group_client() {
    bool group_started = false;
    // Any exception counts as a failed start. The main window hears of it by a posted message, and
    // start-up still succeeds.
    try {
        group_started = host_.start_group_client(main_window_);
    } catch (...) {
        group_started = false;
    }
    if (!group_started && main_window_) main_window_->post(platform::msg_group_client_failed);
}

bool Startup::login_loop(bool forced) {
    for (;;) {
        std::string ip, division, user, password;
        int port = 0;
        // A remembered password that no longer opens is none: the dialog asks for it.
        std::string remembered;
        bool automatic = !forced && store().get_int("Config@checkautologin", 0) == 1;
        if (automatic) remembered = remembered_password(store().get("Config@user_pwd", ""));
        // The claim is tested last because it has an effect: this copy then counts as having its
        // main window open. With automatic login off or no usable password, the dialog opens
        // without claiming anything.
        if (!automatic || remembered.empty() || !host_.claim_automatic_login()) {
            if (!host_.run_login_dialog()) {
                host_.end_login_dialog();
                return false;
            }
            // The dialog hands its values over through the configuration, so they are read back
            // here. A missing port becomes 0.
            ip = config_get("ServerInfo@ip").value_or("");
            port = std::atoi(config_get("ServerInfo@port").value_or("0").c_str());
            division = config_get("ServerInfo@div").value_or("");
            user = config_get("user_code").value_or("");
            password = config_get("user_pwd").value_or("");
        } else {
            ip = store().get("ServerInfo@ip", "0.0.0.0");
            port = store().get_int("ServerInfo@port", 0);
            division = store().get("ServerInfo@div", "");
            user = store().get("Config@lastlogin", "");
            password = remembered;
            // The remembered values live under Config@ keys; copying them to the keys the dialog
            // path uses lets later steps ignore which path was taken.
            config_set("user_code", user);
            config_set("user_pwd", password);
        }
        if (login_(ip, port, division, user, password) == 0) {
            // A user code that starts with '_' logs in but leaves the earlier remembered name in
            // place.
            if (!user.starts_with('_')) config_set("Config@lastlogin", user);
            break;
        }
        // The login leaves the progress window open, so it is closed before the dialog returns.
        // From here on each round asks the user, and a failing remembered login is not repeated
        // endlessly.
        progress(2, 0, nullptr);
        forced = true;
    }
    host_.end_login_dialog();
    return true;
}

bool Startup::read_division() {
    progress(1, 1, "获取行政区划信息...");
    std::string code = store().get("ServerInfo@div", "");
    config_set("division", code);
    int32_t st = service<qz_prepare_fn>(QZ_SLOT_PREPARE)(
        "000", "0000", "", "select name from sys_division where code = :1");
    int32_t result = -1;
    // A failed prepare, bind or execute leaves result at -1, so all three end in the same message
    // and stop start-up.
    if (st != -1 && service<qz_bind_text_fn>(QZ_SLOT_BIND_TEXT)(
                        st, 0, code.c_str(), static_cast<int32_t>(code.size())) != -1)
        result = service<qz_execute_query_fn>(QZ_SLOT_EXECUTE_QUERY)(st);
    if (result == -1) {
        progress(2, 0, nullptr);
        platform::prompts().message_box({platform::gbk("行政区划错误"), platform::gbk("错误"),
                                         platform::Icon::error, platform::Buttons::ok,
                                         platform::Answer::ok});
        return false;
    }
    const char* name = service<qz_cell_text_fn>(QZ_SLOT_CELL_TEXT)(result, 0, 0);
    config_set("division_name", name ? name : "");
    service<qz_release_fn>(QZ_SLOT_RELEASE)(result);
    return true;
}

void Startup::start_poller(Poller::Kind kind) {
    wsclient::WorkConnection* session = wsclient::session_connection();
    // Without a session there is nothing to poll, and start-up continues with no poller.
    if (!session) return;
    poller_ = std::make_unique<Poller>(*session, host_.poll_windows(main_window_, notice_window_));
    poller_->start(kind);
}

void Startup::stop_polling(const std::function<void()>& pump) {
    // Does nothing without a poller, so the destructor may call this after shutdown() has already
    // reset it.
    if (poller_) poller_->stop(pump);
}

int Startup::shutdown(int platform_result, const std::function<void()>& pump) {
    // A second call skips the teardown but still returns the exit code. Polling stops first, since
    // its thread uses both the windows and the session; the poller object goes before the session
    // it was built on.
    if (!shut_down_) {
        shut_down_ = true;
        stop_polling(pump);
        // Before the windows and the store it writes to go.
        host_.end_group_client();
        host_.close_windows();
        main_window_ = notice_window_ = nullptr;
        poller_.reset();
        end_module_host();
        wsclient::end_session_connection();
        // The store writes conf.ini as it goes.
        wsclient::set_current_config(nullptr);
        wsclient::query_tables().results.clear();
        // The group client last: its pool thread and pooled connections.
        group::destroy_pool();
    }
    // With the version text "75", a platform result of 0 gives 117; any other result gives 0.
    return platform_result == 0 ? exit_code_after_quit() : 0;
}

}  // namespace shell
