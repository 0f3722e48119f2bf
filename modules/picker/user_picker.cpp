/*
 * Lets the user gather people from a directory of servers and divisions and writes them into the
 * caller's record. The tree loads a server's divisions when it is first expanded; clicking a
 * division or searching fills the middle list, and the add and remove buttons move people in and
 * out of picks_. The two lists are plain views of shown_ and picks_, matched by row number, so
 * each must be refilled whenever its vector changes. run writes the record only after the dialog
 * is accepted.
 */
#include "user_picker.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "kit.h"
#include "line_dialog.h"

namespace userpicker {

namespace {

// Data kept on tree items: the server id on both levels, the division code on divisions only, and
// the loaded mark on servers only.
constexpr int server_role = Qt::UserRole, division_role = Qt::UserRole + 1,
              loaded_role = Qt::UserRole + 2;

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

QString shown_name(const qzkit::PersonItem& p) {
    QString s =
        QStringLiteral("%1（%2）").arg(qzkit::from_gbk(p.user_name), qzkit::from_gbk(p.user_code));
    if (!p.division_name.empty()) s += QStringLiteral("  ") + qzkit::from_gbk(p.division_name);
    return s;
}

UserPickerDialog::UserPickerDialog(int32_t capacity, QWidget* parent)
    : QDialog(parent), picks_(capacity) {
    auto* grid = new QGridLayout(this);

    auto* find_row = new QHBoxLayout;
    auto* find_label = new QLabel(QString::fromUtf8("查找用户："), this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QString::fromUtf8("姓名或用户代码"));
    search_->setAccessibleName(find_label->text());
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
    people_ = new QListWidget(this);
    people_->setObjectName(QStringLiteral("people"));
    people_->setAccessibleName(QString::fromUtf8("用户"));
    people_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    people_->setMinimumSize(240, 320);
    picked_ = new QListWidget(this);
    picked_->setObjectName(QStringLiteral("picked"));
    picked_->setAccessibleName(QString::fromUtf8("已选用户"));
    picked_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    picked_->setMinimumSize(240, 320);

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

    auto* buttons = qzkit::ok_cancel(this);
    grid->addWidget(buttons, 3, 0, 1, 4);

    // The connections come before the tree is filled, because expanding the own server below
    // relies on itemExpanded to load its divisions.
    connect(find, &QPushButton::clicked, this, [this] { search(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { search(); });
    connect(add, &QPushButton::clicked, this, [this] { add_selected(); });
    connect(remove, &QPushButton::clicked, this, [this] { remove_selected(); });
    // A double click acts on the whole selection, just as the button does.
    connect(people_, &QListWidget::itemDoubleClicked, this, [this] { add_selected(); });
    connect(picked_, &QListWidget::itemDoubleClicked, this, [this] { remove_selected(); });
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) { expand(i); });
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* i) {
        const std::string division = i->data(0, division_role).toString().toStdString();
        // Server items carry no division code, so clicking one leaves the people list as it is.
        if (!division.empty()) show_division(i->data(0, server_role).toInt(), division);
    });

    const int32_t own = qzkit::Directory::own_server();
    for (const auto& s : directory_.servers()) {
        auto* item = new QTreeWidgetItem(tree_);
        QString name = s.name.empty() ? QString::fromUtf8("服务器") : qzkit::from_gbk(s.name);
        item->setText(0, QStringLiteral("%1（%2）").arg(name).arg(s.id));
        item->setData(0, server_role, s.id);
        // Forces the expand arrow on a server that has no children yet; without it the user could
        // not trigger the loading.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        if (s.id == own) {
            tree_->setCurrentItem(item);
            item->setExpanded(true);
        }
    }
    // Fills in the counter, which would otherwise stay blank until the first change.
    refresh_picks();
    qzkit::finish_dialog(*this, "选择用户");
}

void UserPickerDialog::expand(QTreeWidgetItem* item) {
    // Divisions have a parent and are skipped, and a server is loaded only once.
    if (item->parent() || item->data(0, loaded_role).toBool()) return;
    // Marked before the query, so a server that yields no divisions is not asked again at the next
    // expansion.
    item->setData(0, loaded_role, true);
    const int32_t server = item->data(0, server_role).toInt();
    for (const auto& d : directory_.divisions(server)) {
        auto* child = new QTreeWidgetItem(item);
        child->setText(
            0, QStringLiteral("%1（%2）").arg(qzkit::from_gbk(d.name), qzkit::from_gbk(d.code)));
        child->setData(0, server_role, server);
        child->setData(0, division_role, QString::fromStdString(d.code));
    }
    if (item->childCount() == 0) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void UserPickerDialog::show_division(int32_t server, const std::string& division) {
    show_people(directory_.people(server, division, directory_.divisions(server)));
}

void UserPickerDialog::search() {
    // Climbs from a selected division to its server, so a search covers the whole server and not
    // just that division. With nothing selected it uses the own server.
    QTreeWidgetItem* item = tree_->currentItem();
    while (item && item->parent()) item = item->parent();
    const int32_t server =
        item ? item->data(0, server_role).toInt() : qzkit::Directory::own_server();
    const auto divisions = directory_.divisions(server);
    std::vector<qzkit::PersonItem> found;
    for (const auto& d : divisions)
        for (auto& p : directory_.people(server, d.code, divisions))
            if (qzkit::matches(p, search_->text())) found.push_back(std::move(p));
    show_people(std::move(found));
    // Tests shown_ because found has been moved from.
    if (shown_.empty()) qzkit::say(this, QString::fromUtf8("没有找到符合条件的用户。"));
}

void UserPickerDialog::show_people(std::vector<qzkit::PersonItem> people) {
    // Row n of the list must stand for shown_[n], as add_selected indexes by row; vector and list
    // are therefore replaced together.
    shown_ = std::move(people);
    people_->clear();
    for (const auto& p : shown_) people_->addItem(shown_name(p));
}

void UserPickerDialog::add_selected() {
    bool refused = false;
    for (int row = 0; row < people_->count(); ++row) {
        if (!people_->item(row)->isSelected()) continue;
        // With capacity 3 and two already picked, selecting two new people adds the first and then
        // stops with the message. The message waits until the lists are refreshed.
        if (picks_.full()) {
            refused = true;
            break;
        }
        // Someone already picked is skipped without a message.
        picks_.add(shown_[static_cast<size_t>(row)]);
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
    for (const auto& p : picks_.people()) picked_->addItem(shown_name(p));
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
