// The user picker: the record's bounds and fields, and people of two servers picked through
// the window the host runs.
#include <QListWidget>
#include <QTreeWidget>

#include "module_env.h"
#include "user_picker.h"

using namespace modtest;
using platform::gbk;

namespace {

// Builds a person whose code follows from the id, so 2002 gives "u2002". The names are stored as
// GBK because the record is later compared with GBK bytes.
qzkit::PersonItem person(int32_t server, int32_t user, const char* utf8_name) {
    qzkit::PersonItem p;
    p.server_id = server;
    p.user_id = user;
    p.division = "110000";
    p.division_name = gbk("北京市");
    p.user_code = "u" + std::to_string(user);
    p.user_name = gbk(utf8_name);
    return p;
}

// The record with guard bytes after it that nothing may touch.
struct Guarded {
    qz_user_picker_record record{};
    // These bytes begin directly after the record, as unsigned char needs no alignment, so even a
    // write of one byte past the end changes the pattern.
    unsigned char guard[64];
    Guarded(int32_t capacity) {
        std::memset(guard, 0xA5, sizeof guard);
        record.capacity = capacity;
        record.flag = 1;
    }
    bool guard_intact() const {
        return std::all_of(guard, guard + sizeof guard, [](unsigned char c) { return c == 0xA5; });
    }
};

bool zero_entry(const qz_picked_user& e) {
    auto* b = reinterpret_cast<const unsigned char*>(&e);
    return std::all_of(b, b + sizeof e, [](unsigned char c) { return c == 0; });
}

TEST(UserPicker, PicksStayWithinTheCapacityAndFillEveryFieldOfEachEntry) {
    // Two places and four attempts tell the two refusals apart. The repeated 1001 is refused while
    // a place is still free, so being full cannot be the cause; 2003 is new, so only the capacity
    // can refuse it.
    userpicker::Picks picks(2);
    EXPECT_TRUE(picks.add(person(1, 1001, "张三")));
    EXPECT_FALSE(picks.add(person(1, 1001, "张三"))) << "nobody is picked twice";
    EXPECT_TRUE(picks.add(person(2, 2002, "李四")));
    EXPECT_FALSE(picks.add(person(2, 2003, "王五"))) << "full";
    EXPECT_EQ(userpicker::Picks(100000).capacity(), 256);

    // The count written is the smallest of the picks held, the record's capacity and the 256
    // entries of the array. With two picks, a capacity of 1 gives 1, and a capacity of 100000
    // still gives 2.
    struct Case {
        int32_t capacity;
        int32_t count;
    } cases[] = {{256, 2}, {1, 1}, {100000, 2}};
    for (const auto& c : cases) {
        auto g = std::make_unique<Guarded>(c.capacity);
        userpicker::write_picks(g->record, picks);
        EXPECT_EQ(g->record.count, c.count) << c.capacity;
        EXPECT_EQ(g->record.result, 1);
        EXPECT_EQ(g->record.flag, 1);
        // Entries from count upwards must stay zero, which shows that nothing was written beyond
        // the entries that count announces.
        for (int32_t i = c.count; i < 256; ++i) EXPECT_TRUE(zero_entry(g->record.users[i])) << i;
        EXPECT_TRUE(g->guard_intact());
    }
    auto g = std::make_unique<Guarded>(256);
    userpicker::write_picks(g->record, picks);
    // The second entry holds the second person added, so the order of picking is the order in the
    // record.
    const qz_picked_user& e = g->record.users[1];
    EXPECT_EQ(e.server_id, 2);
    EXPECT_EQ(e.user_id, 2002);
    EXPECT_EQ(std::string(e.division), "110000");
    EXPECT_EQ(std::string(e.division_name), gbk("北京市"));
    EXPECT_EQ(std::string(e.user_code), "u2002");
    EXPECT_EQ(std::string(e.user_name), gbk("李四"));

    // A capacity of zero or less leaves no room for a pick, so run returns -1 before a window
    // needs an answer and leaves the result field as it was.
    for (int32_t capacity : {0, -5}) {
        Guarded none(capacity);
        EXPECT_EQ(userpicker::run(0, reinterpret_cast<intptr_t>(&none.record)), -1);
        EXPECT_EQ(none.record.result, 0);
    }
}

class UserPickerHosted : public HostedModuleTest {
  protected:
    // The flag is set in the constructor because the test framework calls SetUp only after the
    // fixture has been built.
    UserPickerHosted() { network = true; }
};

// Finds a server's top-level item by the id kept in its user data, not by its label. Without a
// tree or a matching id it returns null, which callers check before use.
QTreeWidgetItem* server_item(QWidget* w, int32_t id) {
    auto* tree = child<QTreeWidget>(w, "divisions");
    for (int i = 0; tree && i < tree->topLevelItemCount(); ++i)
        if (tree->topLevelItem(i)->data(0, Qt::UserRole).toInt() == id)
            return tree->topLevelItem(i);
    return nullptr;
}

// Clicks division code of server in the tree, as a person would to list its users.
void open_division(QWidget* w, int32_t server, const char* code) {
    auto* item = server_item(w, server);
    ASSERT_NE(item, nullptr);
    // Expanding comes before the children are read, since a server's divisions need to be present
    // for the search below. The click signal is then emitted by hand, as no mouse event takes
    // place.
    item->setExpanded(true);
    for (int i = 0; i < item->childCount(); ++i)
        if (item->child(i)->text(0).contains(QString::fromUtf8(code)))
            emit child<QTreeWidget>(w, "divisions")->itemClicked(item->child(i), 0);
}

// Selects each item whose text contains the given part and leaves earlier selections alone, so two
// calls in a row select two people. When nothing matches, nothing is selected and the calling test
// has to notice it.
void select(QWidget* w, const char* list, const char* utf8_part) {
    auto* l = child<QListWidget>(w, list);
    for (int i = 0; l && i < l->count(); ++i)
        if (l->item(i)->text().contains(QString::fromUtf8(utf8_part)))
            l->item(i)->setSelected(true);
}

TEST_F(UserPickerHosted, PeopleOfBothServersArePickedAndTheRecordFilledOnlyOnConfirm) {
    auto g = std::make_unique<Guarded>(256);
    when_window([](QWidget* w) {
        auto* own = server_item(w, 1);
        auto* other = server_item(w, 2);
        ASSERT_TRUE(own && other);
        EXPECT_GE(own->childCount(), 2) << "the own server's divisions are shown at once";
        other->setExpanded(true);
        ASSERT_EQ(other->childCount(), 2) << "divisions of the other server";
        EXPECT_EQ(other->child(0)->text(0), QString::fromUtf8("上海市（310000）"));
        open_division(w, 2, "310000");
        select(w, "people", "李四");
        click(w, "add");
        type(w, "search", "ZHANG");
        other->setSelected(false);
        child<QTreeWidget>(w, "divisions")->setCurrentItem(own);
        click(w, "find");
        select(w, "people", "张三");
        click(w, "add");
        uitest::save_screenshot(w, "module_user_picker.png");
        click(w, "cancel");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 0);
    EXPECT_TRUE(downloaded("qzpicker.so"));
    // Two people were looked for and add was clicked twice, but the window keeps its picks to
    // itself until ok, so result and count are still zero here.
    EXPECT_EQ(g->record.result, 0);
    EXPECT_EQ(g->record.count, 0);
    EXPECT_TRUE(zero_entry(g->record.users[0])) << "a cancel writes no entry";

    // The second run uses the same record again. That works because the cancelled run left its
    // capacity and its entries unchanged.
    when_window([](QWidget* w) {
        open_division(w, 2, "310000");
        select(w, "people", "李四");
        select(w, "people", "王五");
        click(w, "add");
        EXPECT_EQ(child<QListWidget>(w, "picked")->count(), 2);
        // Two people are picked and one is taken off again, so the record must hold one entry, and
        // it must be the one that was not removed.
        select(w, "picked", "王五");
        click(w, "remove");
        click(w, "ok");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    ASSERT_EQ(g->record.count, 1);
    const qz_picked_user& e = g->record.users[0];
    EXPECT_EQ(e.server_id, 2);
    EXPECT_EQ(e.user_id, 2002);
    // The division comes from the one opened in the tree, 310000, and the user code is the
    // server's own.
    EXPECT_EQ(std::string(e.division), "310000");
    EXPECT_EQ(std::string(e.division_name), gbk("上海市"));
    EXPECT_EQ(std::string(e.user_code), "lisi");
    EXPECT_EQ(std::string(e.user_name), gbk("李四"));
    EXPECT_TRUE(g->guard_intact());
    EXPECT_TRUE(prompts.boxes().empty());
}

TEST_F(UserPickerHosted, ASmallCapacityRefusesMoreAndSaysSo) {
    auto g = std::make_unique<Guarded>(1);
    QString said;
    when_window([&](QWidget* w) {
        open_division(w, 1, "110000");
        select(w, "people", "张三");
        select(w, "people", "李四");
        // The second of the two selected people exceeds the capacity of 1 and raises a box inside
        // the click on add, so its answer has to be arranged first. The first person stays picked
        // and ok still writes that entry.
        answer_box(w, &said);
        click(w, "add");
        EXPECT_EQ(child<QListWidget>(w, "picked")->count(), 1);
        click(w, "ok");
    });
    EXPECT_EQ(host().run(userpicker::code, 0, reinterpret_cast<intptr_t>(&g->record)), 1);
    EXPECT_EQ(said, QString::fromUtf8("最多只能选择1个用户。"));
    EXPECT_EQ(g->record.count, 1);
    // Entry 1 lies beyond the capacity but inside the array, so guard bytes after the record would
    // not reveal a write to it. It has to be checked by itself.
    EXPECT_TRUE(zero_entry(g->record.users[1]));
}

}  // namespace
