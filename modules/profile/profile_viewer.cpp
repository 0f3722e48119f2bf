/*
 * Shows one user's details and lets the remark be edited when that user is a friend. run parses
 * the input record into a Person, look_up gathers the displayed texts from the directory and, for
 * users of the own server, from a query, and the dialog presents them. The output record is
 * written only when an accepted dialog holds a changed remark. Details that cannot be found are
 * replaced or left blank and do not stop the dialog.
 */
#include "profile_viewer.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <charconv>

#include "kit.h"
#include "line_dialog.h"
#include "statement.h"

namespace profileviewer {

namespace {

// Accepts a text only if all of it is a number that fits 32 bits: "12" and "-9" pass, while "12a",
// " 12", "+12" and an empty text give nullopt.
std::optional<int32_t> number(const std::string& text) {
    int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The organisation of a user of the own server, by the kind of user.
QString organisation(const qzkit::PersonItem& p) {
    // Each kind of user has its own tables to join; an unlisted kind returns an empty text without
    // querying.
    const char* sql = nullptr;
    const char* system = "005";
    switch (p.user_type) {
        case 1:
        case 2:
            sql =
                "select m.name from t_pubuser u, t_Pubmofdep m where u.organid = m.itemid and "
                "u.itemid = :1";
            break;
        case 3:
            sql =
                "select e.name from t_pubuser u, t_pubagency e where u.organid = e.itemid and "
                "u.itemid = :1";
            break;
        case -9:
            sql =
                "select b.name from vrnt_user a, vrnt_agency b where a.organid = b.itemid and "
                "a.itemid = :1";
            system = "000";
            break;
        default:
            return {};
    }
    // Kind -9 is queried under system "000" with a fixed year and division, while the others use
    // the configured year and the person's own division.
    const bool yearly = p.user_type != -9;
    const std::string year = yearly ? qzkit::config("set_year", "0000") : "0000";
    const std::string division = yearly ? p.division : "000000";
    auto rows =
        qzkit::Query(system, year.c_str(), division.c_str(), sql).number(0, p.user_id).rows();
    // A failed query and one without a match both end as an empty text.
    return rows.empty() || rows[0].empty() ? QString() : qzkit::from_gbk(rows[0][0]);
}

QLineEdit* shown(QFormLayout* form, const char* utf8_label, const QString& text, const char* name) {
    // Created without a parent; the widget takes ownership once the form is added to its layout.
    auto* edit = new QLineEdit(text);
    edit->setReadOnly(true);
    edit->setObjectName(QString::fromUtf8(name));
    edit->setAccessibleName(QString::fromUtf8(utf8_label));
    // Shows the start of a text too long for the field.
    edit->setCursorPosition(0);
    // Widens the field to its text: 400 pixels of text gives 416, and anything up to 284 stays at
    // 300.
    edit->setMinimumWidth(std::max(300, edit->fontMetrics().horizontalAdvance(text) + 16));
    form->addRow(QString::fromUtf8(utf8_label), edit);
    return edit;
}

}  // namespace

std::optional<Person> read_input(const qz_profile_input& input) {
    auto server = number(qzkit::field_bytes(input.server_id, sizeof input.server_id));
    auto user = number(qzkit::field_bytes(input.user_id, sizeof input.user_id));
    // Both ids must parse, or run returns -1 without showing a dialog.
    if (!server || !user) return std::nullopt;
    return Person{*server, qzkit::field_bytes(input.division, sizeof input.division), *user,
                  qzkit::field_text(input.remark), input.is_friend == 1};
}

Facts look_up(const Person& person) {
    Facts f;
    qzkit::Directory directory;
    for (const auto& s : directory.servers())
        if (s.id == person.server_id) f.server = qzkit::from_gbk(s.name);
    // A server that is unlisted or has no name is shown by its number alone.
    f.server = f.server.isEmpty() ? QString::number(person.server_id)
                                  : QStringLiteral("%1（%2）").arg(f.server).arg(person.server_id);
    auto divisions = directory.divisions(person.server_id);
    // Starts as the bare code and becomes "name（code）" if the division is listed.
    f.division = qzkit::from_gbk(person.division);
    for (const auto& d : divisions)
        if (d.code == person.division)
            f.division = QStringLiteral("%1（%2）").arg(qzkit::from_gbk(d.name), f.division);
    for (const auto& p : directory.people(person.server_id, person.division, divisions)) {
        if (p.user_id != person.user_id) continue;
        f.user_code = qzkit::from_gbk(p.user_code);
        f.user_name = qzkit::from_gbk(p.user_name);
        // The organisation is queried only for users of the own server; others get the explanatory
        // text below.
        if (person.server_id == qzkit::Directory::own_server()) f.organisation = organisation(p);
    }
    // An empty name here usually means that no listed person matched, so the notice takes its
    // place.
    if (f.user_name.isEmpty()) f.user_name = QString::fromUtf8("（服务器上查不到此用户）");
    if (f.organisation.isEmpty() && person.server_id != qzkit::Directory::own_server())
        f.organisation = QString::fromUtf8("（其他服务器的用户，无法查询）");
    return f;
}

bool store_remark(qz_profile_output& output, const Person& person, const QString& remark) {
    // A stranger's remark or an unchanged one leaves the output as it was, and run then returns 0
    // as if cancelled.
    if (!person.is_friend || remark == person.remark) return false;
    qzkit::put_field(output.text, qzkit::to_gbk(remark).value_or(""));
    output.result = 1;
    return true;
}

ProfileDialog::ProfileDialog(const Person& person, const Facts& facts, QWidget* parent)
    : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    shown(form, "服务器：", facts.server, "server");
    shown(form, "行政区划：", facts.division, "division");
    shown(form, "用户代码：", facts.user_code, "user_code");
    shown(form, "用户名称：", facts.user_name, "user_name");
    shown(form, "所属单位：", facts.organisation, "organisation");
    remark_ = shown(form, "备注：", person.remark, "remark");
    // shown makes every field read-only, so this must come after it to open the remark for
    // friends.
    remark_->setReadOnly(!person.is_friend);
    layout->addLayout(form);
    QDialogButtonBox* buttons = nullptr;
    if (person.is_friend) {
        buttons = qzkit::ok_cancel(this);
    } else {
        // Close has the reject role, so the button arrives at the rejected signal and run returns
        // 0.
        buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
        buttons->button(QDialogButtonBox::Close)->setText(QString::fromUtf8("关闭"));
        buttons->button(QDialogButtonBox::Close)->setObjectName(QStringLiteral("cancel"));
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    }
    layout->addWidget(buttons);
    qzkit::finish_dialog(*this, person.is_friend ? "好友资料" : "用户资料");
}

QString ProfileDialog::remark() const {
    return remark_->text();
}

void ProfileDialog::accept() {
    // The limit is in bytes, not characters. A refused text keeps the dialog open for correction.
    const QString why = qzkit::text_refusal(remark(), max_remark_bytes);
    if (!why.isEmpty()) {
        qzkit::say(this, why);
        return;
    }
    QDialog::accept();
}

int32_t run(intptr_t input, intptr_t output) {
    if (!input || !output) return -1;
    auto person = read_input(*reinterpret_cast<const qz_profile_input*>(input));
    if (!person) return -1;
    ProfileDialog dialog(*person, look_up(*person));
    if (dialog.exec() != QDialog::Accepted) return 0;
    return store_remark(*reinterpret_cast<qz_profile_output*>(output), *person, dialog.remark())
               ? 1
               : 0;
}

}  // namespace profileviewer
