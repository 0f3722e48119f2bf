/*
 * Shows a tree of servers and divisions beside a list of users. The constructor loads the servers
 * once into servers_, which the tree, the search and the server names then share. Clicking a
 * division or searching asks directory_ for people, and both end in show_people, which replaces
 * the list and the status line. Expanding a server is left to the server_tree helper. run and
 * close_window act on one shared window pointer.
 */
#include "address_book.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <tuple>

#include "kit.h"
#include "server_tree.h"

namespace addressbook {

namespace {

// Turns null by itself when the window is destroyed, so close_window can run at any time: deleting
// null does nothing.
QPointer<AddressBookWindow> window;

using qzkit::server_tree::division_role;
using qzkit::server_tree::server_role;

QPushButton* button(QWidget* parent, const char* utf8, const char* name) {
    auto* b = new QPushButton(QString::fromUtf8(utf8), parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}

}  // namespace

// The cells must keep the order of the header labels set in the constructor. A division without a
// name is shown by its code.
QStringList person_columns(const qzkit::PersonItem& p, const QString& server_name) {
    QString division = qzkit::from_gbk(p.division_name);
    if (division.isEmpty()) division = qzkit::from_gbk(p.division);
    return {qzkit::from_gbk(p.user_name), qzkit::from_gbk(p.user_code), division, server_name,
            p.online ? QString::fromUtf8("在线") : QString::fromUtf8("离线")};
}

AddressBookWindow::AddressBookWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("address_book"));
    auto* layout = new QVBoxLayout(this);

    auto* find_row = new QHBoxLayout;
    auto* find_label = new QLabel(QString::fromUtf8("查找："), this);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(QString::fromUtf8("姓名或用户代码"));
    search_->setAccessibleName(QString::fromUtf8("查找用户"));
    find_label->setBuddy(search_);
    auto* find = button(this, "查找", "find");
    find_row->addWidget(find_label);
    find_row->addWidget(search_, 1);
    find_row->addWidget(find);
    layout->addLayout(find_row);

    auto* split = new QSplitter(this);
    tree_ = new QTreeWidget(split);
    tree_->setObjectName(QStringLiteral("divisions"));
    tree_->setHeaderLabel(QString::fromUtf8("服务器 / 行政区划"));
    tree_->setMinimumWidth(220);
    people_ = new QTreeWidget(split);
    people_->setObjectName(QStringLiteral("people"));
    people_->setRootIsDecorated(false);
    people_->setHeaderLabels({QString::fromUtf8("姓名"), QString::fromUtf8("用户代码"),
                              QString::fromUtf8("行政区划"), QString::fromUtf8("服务器"),
                              QString::fromUtf8("状态")});
    people_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    people_->setMinimumWidth(420);
    split->setStretchFactor(1, 1);
    layout->addWidget(split, 1);

    auto* bottom = new QHBoxLayout;
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status"));
    auto* close = button(this, "关闭", "close");
    bottom->addWidget(status_, 1);
    bottom->addWidget(close);
    layout->addLayout(bottom);

    connect(find, &QPushButton::clicked, this, [this] { search(); });
    connect(search_, &QLineEdit::returnPressed, this, [this] { search(); });
    connect(close, &QPushButton::clicked, this, &QWidget::close);
    // Must be connected before the servers are added below: expanding the own server's row there
    // reaches expand() only through this signal.
    connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) { expand(i); });
    connect(tree_, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* i) {
        // A row that carries no division code yields an empty string here, and clicking it changes
        // nothing.
        const std::string division = i->data(0, division_role).toString().toStdString();
        if (!division.empty()) show_division(i->data(0, server_role).toInt(), division);
    });

    const int32_t own = qzkit::Directory::own_server();
    servers_ = directory_.servers();
    for (const auto& s : servers_) {
        auto* item = new QTreeWidgetItem(tree_);
        item->setText(0, QStringLiteral("%1（%2）").arg(server_name(s.id)).arg(s.id));
        item->setData(0, server_role, s.id);
        // The row has no children yet, and without this policy Qt would draw no arrow to expand it
        // by.
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
        if (s.id == own) {
            tree_->setCurrentItem(item);
            item->setExpanded(true);
        }
    }
    status_->setText(
        QString::fromUtf8("共 %1 个服务器。选择行政区划查看其用户，或按姓名、代码查找。")
            .arg(servers_.size()));
    setWindowTitle(QString::fromUtf8("通讯录"));
    resize(sizeHint().expandedTo(QSize(760, 460)));
}

// A server that is not in the list, or has no name there, gets the general word for a server.
QString AddressBookWindow::server_name(int32_t server) const {
    for (const auto& s : servers_)
        if (s.id == server && !s.name.empty()) return qzkit::from_gbk(s.name);
    return QString::fromUtf8("服务器");
}

void AddressBookWindow::expand(QTreeWidgetItem* item) {
    qzkit::server_tree::expand(directory_, item);
}

void AddressBookWindow::show_division(int32_t server, const std::string& division) {
    const auto divisions = directory_.divisions(server);
    // The code is the heading until a division with that code supplies its name.
    QString where = qzkit::from_gbk(division);
    for (const auto& d : divisions)
        if (d.code == division) where = qzkit::from_gbk(d.name);
    show_people(directory_.people(server, division, divisions), where);
}

// The text is compared here, not by the directory: every division of every server is asked for its
// people first, so the cost grows with the number of divisions, however few people match.
void AddressBookWindow::search() {
    std::vector<qzkit::PersonItem> found;
    for (const auto& server : servers_) {
        const auto divisions = directory_.divisions(server.id);
        for (const auto& d : divisions)
            for (auto& p : directory_.people(server.id, d.code, divisions))
                if (qzkit::matches(p, search_->text())) found.push_back(std::move(p));
    }
    show_people(found, QString::fromUtf8("全部服务器"));
}

void AddressBookWindow::show_people(const std::vector<qzkit::PersonItem>& people,
                                    const QString& where) {
    // By user code, then server: the same person's accounts stand together.
    std::vector<const qzkit::PersonItem*> sorted;
    // Pointers into the caller's list, which spare copying the people; they hold because that list
    // does not change before the rows are made.
    for (const auto& p : people) sorted.push_back(&p);
    // Server decides only between equal user codes: (A, 2) comes before (A, 5), and both before
    // (B, 1). Entries equal in both keep the order they came in.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        return std::tie(a->user_code, a->server_id) < std::tie(b->user_code, b->server_id);
    });
    // Deletes the old rows; the new ones belong to the tree through their parent argument.
    people_->clear();
    for (const auto* p : sorted)
        new QTreeWidgetItem(people_, person_columns(*p, server_name(p->server_id)));
    status_->setText(people.empty()
                         ? QString::fromUtf8("%1：没有找到用户。").arg(where)
                         : QString::fromUtf8("%1：%2 个用户。").arg(where).arg(people.size()));
}

int32_t run(intptr_t, intptr_t) {
    qzkit::show_single(window);
    return 0;
}

void close_window() {
    delete window.data();
}

}  // namespace addressbook
