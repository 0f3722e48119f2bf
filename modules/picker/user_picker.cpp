#include "user_picker.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "kit.h"
#include "line_dialog.h"
#include "server_tree.h"

namespace userpicker {

namespace {

using qzkit::server_tree::division_role;
using qzkit::server_tree::name_role;
using qzkit::server_tree::server_role;
constexpr int person_role = Qt::UserRole + 4;

QPushButton* button(QWidget* parent, const char* utf8, const char* name) {
    auto* b = new QPushButton(QString::fromUtf8(utf8), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

}  // namespace

// Clamping keeps the picks within the record's array: 300 becomes 256 and -5 becomes 0, which
// makes full() true from the start.
Picks::Picks(int32_t capacity) : capacity_(std::clamp(capacity, 0, room)) {}

bool Picks::add(const qzkit::PersonItem& person) {
    if (full()) return false;
    // Server, user id and division together identify a person; names and codes are not compared.
    for (const auto& p : people_)
        if (p.server_id == person.server_id && p.user_id == person.user_id &&
            p.division == person.division)
            return false;
    people_.push_back(person);
    return true;
}

void Picks::remove(size_t index) {
    if (index < people_.size()) people_.erase(people_.begin() + static_cast<ptrdiff_t>(index));
}

int32_t capacity_of(const qz_user_picker_record& record) {
    return std::clamp(record.capacity, 0, room);
}

void write_picks(qz_user_picker_record& record, const Picks& picks) {
    const int32_t n =
        std::min<int32_t>(static_cast<int32_t>(picks.people().size()), capacity_of(record));
    for (int32_t i = 0; i < n; ++i) {
        const auto& p = picks.people()[static_cast<size_t>(i)];
        qz_picked_user& e = record.users[i];
        // Clears what the caller left in the entry before the fields are filled.
        std::memset(&e, 0, sizeof e);
        e.server_id = p.server_id;
        e.user_id = p.user_id;
        qzkit::put_field(e.division, p.division);
        qzkit::put_field(e.division_name, p.division_name);
        qzkit::put_field(e.user_code, p.user_code);
        qzkit::put_field(e.user_name, p.user_name);
    }
    record.count = n;
    record.result = 1;
}

QString shown_name(const qzkit::PersonItem& p, const QString& server) {
    QString s =
        QStringLiteral("%1（%2）").arg(qzkit::from_gbk(p.user_name), qzkit::from_gbk(p.user_code));
    if (!p.division_name.empty()) s += QStringLiteral("  ") + qzkit::from_gbk(p.division_name);
    if (!server.isEmpty()) s += QStringLiteral("  ") + server;
    return s;
}

UserPickerDialog::UserPickerDialog(int32_t capacity, QWidget* parent)
    : QDialog(parent), picks_(capacity), cancel_(std::make_shared<std::atomic<bool>>(false)) {
    auto* grid = new QGridLayout(this);

    auto* find_row = new QHBoxLayout;
    auto* find_label = new QLabel(QString::fromUtf8("查找用户："), this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QString::fromUtf8("姓名或用户代码，在所有服务器上查找"));
    search_->setAccessibleName(find_label->text());
    // Enter here searches: the line edit would hand it on to the dialog's 确定.
    search_->installEventFilter(this);
    find_label->setBuddy(search_);
    auto* find = button(this, "查找", "find");
    find_row->addWidget(find_label);
    find_row->addWidget(search_, 1);
    find_row->addWidget(find);
    grid->addLayout(find_row, 0, 0, 1, 4);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("divisions"));
    tree_->setHeaderLabel(QString::fromUtf8("服务器 / 行政区划"));
    tree_->setMinimumSize(220, 320);
    people_ = new QTreeWidget(this);
    people_->setObjectName(QStringLiteral("people"));
    people_->setAccessibleName(QString::fromUtf8("用户"));
    people_->setRootIsDecorated(false);
    people_->setHeaderLabels(
        {QString::fromUtf8("用户"), QString::fromUtf8("行政区划"), QString::fromUtf8("服务器")});
    people_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    people_->setMinimumSize(420, 320);
    people_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    picked_ = new QListWidget(this);
    picked_->setObjectName(QStringLiteral("picked"));
    picked_->setAccessibleName(QString::fromUtf8("已选用户"));
    picked_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    picked_->setMinimumSize(320, 320);

    auto* moves = new QVBoxLayout;
    auto* add = button(this, "添加 >>", "add");
    auto* remove = button(this, "<< 移除", "remove");
    moves->addStretch();
    moves->addWidget(add);
    moves->addWidget(remove);
    moves->addStretch();

    grid->addWidget(new QLabel(QString::fromUtf8("用户："), this), 1, 1);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("count"));
    grid->addWidget(count_, 1, 3);
    grid->addWidget(tree_, 2, 0);
    grid->addWidget(people_, 2, 1);
    grid->addLayout(moves, 2, 2);
    grid->addWidget(picked_, 2, 3);
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    grid->addWidget(status_, 3, 1);

    auto* buttons = qzkit::ok_cancel(this);
    grid->addWidget(buttons, 4, 0, 1, 4);

    const int32_t own = qzkit::Directory::own_server();
    QTreeWidgetItem* own_item = nullptr;
    for (const auto& s : directory_.servers()) {
        auto* item = new QTreeWidgetItem(tree_);
        QString name = s.name.empty() ? QString::fromUtf8("服务器") : qzkit::from_gbk(s.name);
        server_names_[s.id] = QStringLiteral("%1（%2）").arg(name).arg(s.id);
        item->setText(0, server_names_[s.id]);
        item->setData(0, server_role, s.id);
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        if (s.id == own) own_item = item;
    }

    connect(find, &QPushButton::clicked, this, [this] { search(); });
    connect(add, &QPushButton::clicked, this, [this] { add_selected(); });
    connect(remove, &QPushButton::clicked, this, [this] { remove_selected(); });
    connect(people_, &QTreeWidget::itemDoubleClicked, this, [this] { add_selected(); });
    connect(picked_, &QListWidget::itemDoubleClicked, this, [this] { remove_selected(); });
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) { expand(i); });
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* i) { choose(i); });
    // Clicking the chosen item again lists it again (after a search, say).
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* i) {
        if (i == tree_->currentItem() && searching_) choose(i);
    });

    if (own_item) {
        own_item->setExpanded(true);
        tree_->setCurrentItem(own_item);
    }
    refresh_picks();
    show_status();
    qzkit::finish_dialog(*this, "选择用户");
}

UserPickerDialog::~UserPickerDialog() {
    cancel_->store(true);
}

bool UserPickerDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == search_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            search();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString UserPickerDialog::server_label(int32_t server) const {
    auto it = server_names_.find(server);
    return it != server_names_.end() ? it->second : QString::fromUtf8("服务器（%1）").arg(server);
}

void UserPickerDialog::expand(QTreeWidgetItem* item) {
    qzkit::server_tree::expand(directory_, item);
}

void UserPickerDialog::choose(QTreeWidgetItem* item) {
    const std::string division =
        item ? item->data(0, division_role).toString().toStdString() : std::string();
    if (!division.empty()) {
        show_division(item->data(0, server_role).toInt(), division);
        return;
    }
    // A server: nothing of another scope stays listed.
    new_scope();
    show_status();
}

void UserPickerDialog::new_scope() {
    ++generation_;
    cancel_->store(true);
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    waiting_ = failed_ = 0;
    searching_ = false;
    shown_.clear();
    people_->clear();
}

std::function<void(ServerAnswer)> UserPickerDialog::deliver() {
    // Made here, on the UI thread; the answer may come after the dialog has gone.
    return [self = QPointer<UserPickerDialog>(this), generation = generation_](ServerAnswer a) {
        if (self) self->take(generation, std::move(a));
    };
}

void UserPickerDialog::show_division(int32_t server, const std::string& division) {
    new_scope();
    // The division's name as the tree has it.
    std::vector<qzkit::DivisionItem> names;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) {
        QTreeWidgetItem* s = tree_->topLevelItem(i);
        if (s->data(0, server_role).toInt() != server) continue;
        for (int j = 0; j < s->childCount(); ++j)
            if (s->child(j)->data(0, division_role).toString().toStdString() == division)
                names.push_back(
                    {division, s->child(j)->data(0, name_role).toByteArray().toStdString()});
    }
    waiting_ = 1;
    start_work(
        server, [server, division, names] { return list_division(server, division, names); },
        deliver());
    show_status();
}

void UserPickerDialog::search() {
    new_scope();
    searching_ = true;
    const QString query = search_->text();
    const Cancel cancel = cancel_;
    for (const auto& [server, name] : server_names_) {
        ++waiting_;
        const int32_t id = server;
        start_work(
            id, [id, query, cancel] { return search_server(id, query, cancel); }, deliver());
    }
    show_status();
}

void UserPickerDialog::take(uint64_t generation, ServerAnswer answer) {
    if (generation != generation_) return;
    --waiting_;
    const QString server = server_label(answer.server);
    if (answer.failed) {
        ++failed_;
        auto* row = new QTreeWidgetItem(people_);
        row->setText(0,
                     QString::fromUtf8("%1：无法连接，或没有可查的行政区划，未能查找").arg(server));
        row->setFlags(Qt::ItemIsEnabled);
        row->setForeground(0, palette().brush(QPalette::Disabled, QPalette::Text));
        row->setFirstColumnSpanned(true);
    }
    for (auto& p : answer.people) {
        auto* row = new QTreeWidgetItem(people_);
        row->setText(0, QStringLiteral("%1（%2）")
                            .arg(qzkit::from_gbk(p.user_name), qzkit::from_gbk(p.user_code)));
        row->setText(1, qzkit::from_gbk(p.division_name.empty() ? p.division : p.division_name));
        row->setText(2, server);
        row->setData(0, person_role, static_cast<qulonglong>(shown_.size()));
        shown_.push_back(std::move(p));
    }
    show_status();
}

void UserPickerDialog::show_status() {
    QString text;
    const int found = static_cast<int>(shown_.size());
    if (waiting_ > 0)
        text = searching_ ? QString::fromUtf8("正在查找…（找到%1个用户，还有%2个服务器未答复）")
                                .arg(found)
                                .arg(waiting_)
                          : QString::fromUtf8("正在读取用户…");
    else if (searching_) {
        text = found ? QString::fromUtf8("找到%1个用户").arg(found)
                     : QString::fromUtf8("没有找到符合条件的用户");
        if (failed_) text += QString::fromUtf8("；%1个服务器未能查找").arg(failed_);
        text += QString::fromUtf8("。");
    } else if (generation_ > 0 && people_->topLevelItemCount() == 0 && tree_->currentItem() &&
               tree_->currentItem()->parent())
        text = QString::fromUtf8("该行政区划没有用户。");
    else if (found == 0)
        text = QString::fromUtf8("选择行政区划列出其用户，或输入姓名、用户代码查找。");
    status_->setText(text);
}

void UserPickerDialog::add_selected() {
    bool refused = false;
    for (int row = 0; row < people_->topLevelItemCount(); ++row) {
        QTreeWidgetItem* item = people_->topLevelItem(row);
        const QVariant index = item->data(0, person_role);
        if (!item->isSelected() || !index.isValid()) continue;
        if (picks_.full()) {
            refused = true;
            break;
        }
        picks_.add(shown_[index.toULongLong()]);
    }
    refresh_picks();
    if (refused)
        qzkit::say(this, QString::fromUtf8("最多只能选择%1个用户。").arg(picks_.capacity()));
}

void UserPickerDialog::remove_selected() {
    // Goes from the last row up, since each removal shifts the later ones: for rows 1 and 3,
    // removing 3 first leaves 1 valid.
    for (int row = picked_->count() - 1; row >= 0; --row)
        if (picked_->item(row)->isSelected()) picks_.remove(static_cast<size_t>(row));
    refresh_picks();
}

void UserPickerDialog::refresh_picks() {
    picked_->clear();
    for (const auto& p : picks_.people())
        picked_->addItem(shown_name(p, server_label(p.server_id)));
    count_->setText(QString::fromUtf8("已选用户（%1/%2）：")
                        .arg(picks_.people().size())
                        .arg(picks_.capacity()));
}

int32_t run(intptr_t, intptr_t record) {
    if (!record) return -1;
    auto& r = *reinterpret_cast<qz_user_picker_record*>(record);
    const int32_t capacity = capacity_of(r);
    // A record without room is refused before any dialog appears.
    if (capacity == 0) return -1;
    UserPickerDialog dialog(capacity);
    // Cancelling leaves the record untouched.
    if (dialog.exec() != QDialog::Accepted) return 0;
    write_picks(r, dialog.picks());
    return 1;
}

}  // namespace userpicker
