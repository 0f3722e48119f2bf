/*
 * Builds the conversation view, the input and the buttons of a chat window, and keeps the input
 * within its length limit and its chosen format. The constructor wires the widgets to the
 * callbacks in actions_; the pane itself decides nothing about sending or links. An edit of the
 * input records where it inserted, is then cut to the limit and formatted, with formatting_
 * keeping these corrections from starting another round. Key presses in the child widgets pass
 * through eventFilter, which applies the send key and redirects typing to the input. Settings go
 * through the shell's configuration, keyed by division and user code, so chat windows of one user
 * share them.
 */
#include "ui/chat/chat_pane.h"

#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "shell/services.h"

namespace ui {

namespace {

// Upper bound on the characters format_input looks at. It exceeds input_limit, so an input already
// cut to 1000 characters is covered whole.
constexpr int input_format_span = 2048;

// The input: a picture on the clipboard is pasted as a picture, text as plain text in the
// input's format.
class ChatInput : public QTextEdit {
  public:
    ChatInput(std::function<void(const QImage&)> picture, QWidget* parent)
        : QTextEdit(parent), picture_(std::move(picture)) {}

  protected:
    // QTextEdit::canPaste() asks this too, so it also decides whether the paste entry of
    // chat_edit_menu is enabled.
    bool canInsertFromMimeData(const QMimeData* source) const override {
        return source->hasImage() || source->hasText();
    }
    void insertFromMimeData(const QMimeData* source) override {
        // A picture wins when the clipboard offers both a picture and text. If its image turns out
        // null, nothing is inserted, not even the text.
        if (source->hasImage()) {
            const QImage image = qvariant_cast<QImage>(source->imageData());
            if (!image.isNull()) picture_(image);
            return;
        }
        if (source->hasText()) insertPlainText(source->text());
    }
    void contextMenuEvent(QContextMenuEvent* e) override {
        // exec() returns once the menu has closed, so the menu can be deleted at the end of this
        // scope instead of piling up under its parent.
        std::unique_ptr<QMenu> menu(chat_edit_menu(this, this));
        menu->exec(e->globalPos());
    }

  private:
    std::function<void(const QImage&)> picture_;
};

// Keys the window hands to the input wherever they are pressed: printable text without Ctrl
// or Alt. Space stays with a button or list that has the focus.
bool typed_anywhere(const QKeyEvent* k, bool on_view) {
    if (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const QString t = k->text();
    // Arrow and function keys carry no text, while Tab and Backspace carry control characters that
    // fail isPrint(). Both kinds stay with the widget that has the focus.
    if (t.isEmpty()) return false;
    for (QChar c : t)
        if (!c.isPrint()) return false;
    return on_view || t != QStringLiteral(" ");
}

QPixmap swatch(int32_t colorref) {
    QPixmap p(28, 12);
    p.fill(colour_of(colorref));
    // drawRect's outline lies one pixel beyond the given width and height, so 27 by 11 frames the
    // whole 28 by 12 pixmap. The temporary painter ends with this statement, before the pixmap is
    // returned.
    QPainter(&p).drawRect(0, 0, 27, 11);
    return p;
}

}  // namespace

// The enabled states are taken once, from the selection and clipboard of this moment, so a menu
// has to be built anew for each showing.
QMenu* chat_edit_menu(QTextEdit* edit, QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool selected = edit->textCursor().hasSelection();
    const bool writable = !edit->isReadOnly();
    QAction* copy = menu->addAction(QStringLiteral("复制(&C)\tCtrl+C"), edit, &QTextEdit::copy);
    QAction* cut = menu->addAction(QStringLiteral("剪贴(T)\tCtrl+X"), edit, &QTextEdit::cut);
    QAction* paste = menu->addAction(QStringLiteral("粘贴(&P)\tCtrl+V"), edit, &QTextEdit::paste);
    menu->addAction(QStringLiteral("全部选择(&A)\tCtrl+A"), edit, &QTextEdit::selectAll);
    copy->setEnabled(selected);
    cut->setEnabled(selected && writable);
    paste->setEnabled(writable && edit->canPaste());
    return menu;
}

ChatPane::ChatPane(Actions actions, std::string division, std::string user_code, QWidget* parent)
    : QWidget(parent),
      actions_(std::move(actions)),
      division_(std::move(division)),
      user_code_(std::move(user_code)) {
    view_ = new QTextBrowser(this);
    view_->setObjectName(QString::number(view));
    // With links not opened by the browser, a click leaves the conversation in place and just
    // emits anchorClicked, which is passed to actions_.link.
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    view_->setAcceptDrops(false);
    view_->setAccessibleName(QStringLiteral("会话"));
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        std::unique_ptr<QMenu> menu(chat_edit_menu(view_, view_));
        menu->exec(view_->viewport()->mapToGlobal(at));
    });
    // Works on the view's own document. As a member it is destroyed before the child widgets, so
    // the document outlives it.
    conversation_ = std::make_unique<ConversationDocument>(view_->document());
    connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& u) {
        if (actions_.link) actions_.link(u);
    });

    colours_ = new QComboBox(this);
    colours_->setObjectName(QString::number(colour_list));
    colours_->setAccessibleName(QStringLiteral("颜色"));
    for (const auto& c : shell::chat_colours)
        colours_->addItem(QIcon(swatch(c.value)), QString::fromLatin1(c.name), c.value);
    sizes_ = new QComboBox(this);
    sizes_->setObjectName(QString::number(size_list));
    sizes_->setAccessibleName(QStringLiteral("字号"));
    // The entry at index i is smallest_size + i. format_input and the restoring of the stored size
    // both rely on this.
    for (int32_t s = shell::smallest_size; s <= shell::largest_size; ++s)
        sizes_->addItem(QString::number(s));
    sizes_->setCurrentIndex(shell::default_size - shell::smallest_size);

    input_ = new ChatInput([this](const QImage& image) { insert_picture(image); }, this);
    input_->setObjectName(QString::number(input));
    input_->setAcceptDrops(false);
    input_->setAccessibleName(QStringLiteral("输入"));

    auto button = [this](int id, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setObjectName(QString::number(id));
        // In a QDialog, push buttons are auto-default and could be triggered by Enter, which here
        // belongs to the send key.
        b->setAutoDefault(false);
        return b;
    };
    QPushButton* history_b = button(history_button, "会话记录(&H)");
    QPushButton* close_b = button(close_button, "关闭(&C)");
    QPushButton* send_b = button(send_button, "发送(&S)");
    QPushButton* key_b = button(send_key_button, "▽");
    key_b->setAccessibleName(QStringLiteral("发送键"));
    key_b->setMaximumWidth(24);

    menu_ = new QMenu(this);
    menu_->setObjectName(QString::number(send_key_menu_id));
    QAction* enter = menu_->addAction(QStringLiteral("Enter"));
    QAction* ctrl_enter = menu_->addAction(QStringLiteral("Ctrl+Enter"));
    enter->setCheckable(true);
    ctrl_enter->setCheckable(true);
    connect(enter, &QAction::triggered, this, [this] { choose_send_key(shell::SendKey::enter); });
    connect(ctrl_enter, &QAction::triggered, this,
            [this] { choose_send_key(shell::SendKey::ctrl_enter); });
    connect(key_b, &QPushButton::clicked, this, [this, key_b] {
        // The setting is shared between chat windows, so the ticks are read again just before the
        // menu shows.
        update_send_key_ticks();
        menu_->popup(key_b->mapToGlobal(QPoint(0, key_b->height())));
    });

    tools_ = new QHBoxLayout;
    tools_->addWidget(colours_);
    tools_->addWidget(sizes_);
    tools_->addStretch();
    tools_->addWidget(history_b);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(close_b);
    buttons->addWidget(send_b);
    buttons->setSpacing(0);
    buttons->addWidget(key_b);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_, 3);
    layout->addLayout(tools_);
    layout->addWidget(input_, 1);
    layout->addLayout(buttons);

    // f refers to the member of actions_ itself, so the inner lambda's reference stays valid after
    // call returns. An empty callback makes the click do nothing.
    auto call = [](const std::function<void()>& f) {
        return [&f] {
            if (f) f();
        };
    };
    connect(send_b, &QPushButton::clicked, this, call(actions_.send));
    connect(close_b, &QPushButton::clicked, this, call(actions_.close));
    connect(history_b, &QPushButton::clicked, this, call(actions_.history));
    // Connected after both lists are filled, so filling them does not format the input.
    connect(colours_, &QComboBox::currentIndexChanged, this, [this] { apply_input_format(true); });
    connect(sizes_, &QComboBox::currentIndexChanged, this, [this] { apply_input_format(true); });
    // The document emits contentsChange before the textChanged that runs input_changed, so
    // last_insert_ already describes the edit being checked.
    connect(input_->document(), &QTextDocument::contentsChange, this,
            [this](int position, int, int added) {
                last_insert_ = {position, added};
            });
    connect(input_, &QTextEdit::textChanged, this, [this] { input_changed(); });

    for (QWidget* w : std::initializer_list<QWidget*>{close_b, send_b, history_b, view_, colours_,
                                                      sizes_, input_, key_b})
        w->installEventFilter(this);
    // Mouse events of a scroll area arrive at its viewport, so the double-click on a picture is
    // caught here and not on view_.
    view_->viewport()->installEventFilter(this);

    // The stored choices select their entries.
    format_ = shell::stored_input_format(settings(), division_, user_code_);
    {
        // Without the blockers, selecting the colour would run format_input, which would overwrite
        // format_.size with the size list's old entry before the next line reads it.
        const QSignalBlocker a(colours_), b(sizes_);
        // findData gives -1 for a stored colour that is not in the list; the first entry is then
        // selected.
        colours_->setCurrentIndex(std::max(0, colours_->findData(format_.colour)));
        sizes_->setCurrentIndex(format_.size - shell::smallest_size);
    }
    apply_input_format(true);
    // Formatting the empty input is no edit of the person's.
    input_->document()->clearUndoRedoStacks();
    input_->setFocus();
}

ChatPane::~ChatPane() = default;

void ChatPane::add_tool(QPushButton* b) {
    b->setParent(this);
    // Index 2 is the place after the two lists and before the stretch. A later tool therefore
    // stands to the left of an earlier one.
    tools_->insertWidget(2, b);
    b->installEventFilter(this);
}

shell::SettingStore ChatPane::settings() const {
    return {[](const std::string& k) { return shell::config_get(k); },
            [](const std::string& k, const std::string& v) { shell::config_set(k, v); }};
}

void ChatPane::input_changed() {
    // The cutting below and the formatting change the document and emit textChanged again; this
    // stops the recursion.
    if (formatting_) return;
    formatting_ = true;
    // What goes beyond the limit is refused: the end of the insertion, never what was there.
    const int over = input_->document()->characterCount() - 1 - input_limit;
    // characterCount() includes the closing paragraph mark, hence the - 1. Example: 20 characters
    // pasted at position 10 into 995 give 1015, so over is 15, end is 30, and positions 15 to 30
    // are removed, leaving 1000.
    if (over > 0) {
        const int end = std::min(last_insert_.first + last_insert_.second,
                                 input_->document()->characterCount() - 1);
        QTextCursor cut(input_->document());
        // Joined to the insertion's edit block, so one undo takes back the insertion and its cut
        // together.
        cut.joinPreviousEditBlock();
        cut.setPosition(std::max(last_insert_.first, end - over));
        cut.setPosition(end, QTextCursor::KeepAnchor);
        cut.removeSelectedText();
        cut.endEditBlock();
        // An edit that left it too long elsewhere (it cannot, but the limit holds).
        if (input_->document()->characterCount() - 1 > input_limit) {
            QTextCursor tail(input_->document());
            tail.joinPreviousEditBlock();
            tail.setPosition(input_limit);
            tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            tail.removeSelectedText();
            tail.endEditBlock();
        }
    }
    // Cleared before the call, because format_input returns at once while the flag is set.
    formatting_ = false;
    format_input(false, true);
}

void ChatPane::apply_input_format(bool caret_to_end) {
    format_input(caret_to_end, false);
}

void ChatPane::format_input(bool caret_to_end, bool with_last_edit) {
    if (formatting_) return;
    formatting_ = true;
    // The lists are the source of the format: format_ is refreshed from them here, and
    // store_format later saves that. A list without a selection (-1) counts as its first entry.
    format_.size = shell::smallest_size + std::max(0, sizes_->currentIndex());
    format_.colour = colours_->currentData().toInt();
    const QTextCharFormat f = chat_format(format_.twips(), format_.colour);
    const int span = std::min(input_format_span, input_->document()->characterCount() - 1);
    // Only text not yet in the format is changed, and as part of the edit that brought it,
    // so that the undo stack holds the person's edits alone (an undo needs no new format).
    bool needed = false;
    for (QTextBlock b = input_->document()->begin(); b.isValid() && b.position() < span && !needed;
         b = b.next())
        for (auto it = b.begin(); !it.atEnd() && !needed; ++it) {
            // Merging leaves a fragment unchanged when it already has these properties, so the
            // extra properties of a picture do not count as a difference. An empty input has a
            // span of 0 and skips the loop.
            QTextCharFormat merged = it.fragment().charFormat();
            merged.merge(f);
            needed = it.fragment().position() < span && merged != it.fragment().charFormat();
        }
    const int position = input_->textCursor().position();
    if (needed) {
        QTextCursor all(input_->document());
        if (with_last_edit)
            all.joinPreviousEditBlock();
        else
            all.beginEditBlock();
        // A new cursor starts at 0, so this selects the text from the start up to span.
        all.setPosition(span, QTextCursor::KeepAnchor);
        all.mergeCharFormat(f);  // merged, so that pictures keep their own format
        all.endEditBlock();
    }
    QTextCursor caret = input_->textCursor();
    if (caret_to_end)
        caret.movePosition(QTextCursor::End);
    else
        caret.setPosition(std::min(position, input_->document()->characterCount() - 1));
    input_->setTextCursor(caret);
    // Sets the format of what is typed next. In an empty input there is no text to carry it.
    input_->setCurrentCharFormat(f);
    formatting_ = false;
    if (caret_to_end) input_->setFocus();
}

void ChatPane::insert_picture(const QImage& image) {
    // Counted across all panes of the process, so two pasted pictures do not share a name; the
    // first is "qzinput:1".
    static int names = 0;
    const QUrl name(QStringLiteral("qzinput:%1").arg(++names));
    // The document finds the image by this name, so it is registered before the picture is
    // inserted.
    input_->document()->addResource(QTextDocument::ImageResource, name, image);
    QTextImageFormat f;
    f.setName(name.toString());
    f.setWidth(image.width());
    f.setHeight(image.height());
    input_->textCursor().insertImage(f);
    input_->setFocus();
}

void ChatPane::clear_input() {
    // QTextEdit::clear() also drops the undo history, so the cleared text cannot be brought back
    // with an undo.
    input_->clear();
}

void ChatPane::focus_input() {
    input_->setFocus();
}

void ChatPane::store_format() {
    shell::store_input_format(settings(), division_, user_code_, format_);
}

// Hides the top-level window that contains the pane. The pane and its conversation remain; with
// store false the chosen format is not written to the settings.
void ChatPane::close_window(bool store) {
    input_->clear();
    if (store) store_format();
    window()->hide();
}

void ChatPane::scroll_to_bottom() {
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

bool ChatPane::show_text_message(const shell::ChatContent& c, const std::string& content,
                                 const std::string& plain_header, const std::string& header,
                                 int32_t header_colour) {
    // Plain content takes on the character format at the end of the view; header and header_colour
    // are not used for it.
    if (c.format == shell::content_plain) {
        QTextCursor end(view_->document());
        end.movePosition(QTextCursor::End);
        conversation_->append(plain_header + c.text + "\r\n\r\n", end.charFormat());
        return true;
    }
    if (c.format == shell::content_structured &&
        (c.kind == shell::kind_text || c.kind == shell::kind_pictures)) {
        conversation_->add_text_message(header, header_colour, c, content);
        return true;
    }
    // Nothing was added to the view, so the caller has to present this content itself.
    return false;
}

void ChatPane::choose_send_key(shell::SendKey key) {
    // Saved at once, unlike the input format, which waits for store_format.
    shell::store_send_key(settings(), division_, user_code_, key);
    // Clicking a checkable entry toggles it, so choosing the ticked one again would untick it.
    // Setting both from the stored value keeps exactly one ticked.
    update_send_key_ticks();
}

void ChatPane::update_send_key_ticks() {
    const bool enter =
        shell::stored_send_key(settings(), division_, user_code_) == shell::SendKey::enter;
    // Relies on the order in which the constructor adds the entries: Enter first, then Ctrl+Enter.
    menu_->actions()[0]->setChecked(enter);
    menu_->actions()[1]->setChecked(!enter);
}

bool ChatPane::eventFilter(QObject* watched, QEvent* e) {
    // A double-click that hits no picture falls through to the default handling.
    if (watched == view_->viewport() && e->type() == QEvent::MouseButtonDblClick &&
        actions_.picture) {
        const QPoint at = static_cast<QMouseEvent*>(e)->position().toPoint();
        const int index = conversation_->picture_at(view_->cursorForPosition(at).position());
        if (index >= 0) {
            actions_.picture(index);
            return true;
        }
    }
    if (e->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, e);
    auto* k = static_cast<QKeyEvent*>(e);
    const bool ctrl = k->modifiers() & Qt::ControlModifier;
    // Copying stays with the widget that has the focus, so the view copies its own selection.
    if (ctrl && k->key() == Qt::Key_C) return false;
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
        // Read from the settings on each press, so a choice made in another chat window counts
        // here at once. This also holds while a button has the focus: Enter sends or breaks the
        // line instead of clicking it.
        const auto setting = shell::stored_send_key(settings(), division_, user_code_);
        if (shell::enter_action(setting, ctrl) == shell::EnterAction::send) {
            if (actions_.send) actions_.send();
        } else {
            input_->setFocus();
            input_->textCursor().insertText(QStringLiteral("\n"));
        }
        // Consumed in both cases; otherwise the input would add a line break of its own.
        return true;
    }
    // Escape goes on to the window, which closes.
    if (k->key() == Qt::Key_Escape) return false;
    // The copy sent below passes through this filter again with input_ as the watched object;
    // excluding input_ here prevents endless redirection.
    if (watched != input_ && typed_anywhere(k, watched == view_)) {
        input_->setFocus();
        QKeyEvent copy(k->type(), k->key(), k->modifiers(), k->text(), k->isAutoRepeat(),
                       static_cast<ushort>(k->count()));
        // sendEvent delivers before it returns, so an event on the stack is enough. The original
        // is then consumed, so the character is not handled twice.
        QCoreApplication::sendEvent(input_, &copy);
        return true;
    }
    return false;
}

}  // namespace ui
