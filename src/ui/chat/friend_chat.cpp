#include "ui/chat/friend_chat.h"

#include <cstdlib>

#include "sdk/qzmodule.h"
#include "ui/chat/chat_window.h"
#include "ui/modules/resource_pictures.h"

namespace ui {

namespace {

constexpr int32_t module_screenshot = 0x1000000B;

class FriendChatHost : public ChatHost {
  public:
    FriendChatHost(std::shared_ptr<const shell::Friend> f, shell::ModuleCalls& modules,
                   std::function<platform::MessageTarget*()> main_window)
        : friend_(std::move(f)), modules_(modules), main_window_(std::move(main_window)) {}

    transfer::Party partner() const override {
        return {friend_->friend_server_id, friend_->friend_div_id, friend_->friend_user_id,
                friend_->friend_user_name};
    }
    std::string partner_shown_name() const override { return friend_->shown_name(); }
    std::shared_ptr<platform::MessageTarget> main_window() override {
        platform::MessageTarget* main = main_window_ ? main_window_() : nullptr;
        // Not owned: the main window outlives its chat windows and their tasks.
        return main
                   ? std::shared_ptr<platform::MessageTarget>(main, [](platform::MessageTarget*) {})
                   : nullptr;
    }
    int32_t run_module(int32_t code, intptr_t a, intptr_t b) override {
        return modules_.run(code, a, b);
    }
    // The screenshot tool hands back one malloc block (the bitmap, then its pixels) or
    // nothing when the person cancelled; the picture is copied before the block is freed.
    QImage take_screenshot() override {
        qz_screenshot_handle handle = nullptr;
        modules_.run(module_screenshot, 0, reinterpret_cast<intptr_t>(&handle));
        if (!handle) return {};
        QImage picture = image_of(handle);
        std::free(handle);
        return picture;
    }

  private:
    // Shared with the list: the window may outlive the friend's deletion.
    std::shared_ptr<const shell::Friend> friend_;
    shell::ModuleCalls& modules_;
    std::function<platform::MessageTarget*()> main_window_;
};

}  // namespace

ChatWindowFactory friend_chat_windows(shell::ModuleCalls& modules,
                                      std::function<platform::MessageTarget*()> main_window) {
    return [&modules, main_window](
               std::shared_ptr<const shell::Friend> f) -> std::unique_ptr<ChatWindowSeam> {
        return std::make_unique<ChatWindow>(
            std::make_unique<FriendChatHost>(std::move(f), modules, main_window));
    };
}

}  // namespace ui
