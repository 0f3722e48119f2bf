// The file report (an application of the applications page): the user's received and sent
// files with their state and size, as a table and as a bar chart of the last 30 days. One
// window, kept while the module is loaded.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "file_list.h"
#include "qzmodule.h"

class QLabel;
class QTreeWidget;

namespace filereport {

constexpr int32_t code = 0x20000011;
constexpr int chart_days = 30;

struct DayCount {
    int received = 0, sent = 0;
};

// Files per local calendar day: element days-1 is the day of now, element 0 the day days-1
// before it. Files of other days (older, or of a day after now) are not counted.
std::vector<DayCount> daily_counts(const std::vector<filemanager::FileRow>& received,
                                   const std::vector<filemanager::FileRow>& sent, int64_t now,
                                   int days = chart_days);

struct Totals {
    int received = 0, downloaded = 0, sent = 0;
    int64_t received_bytes = 0, sent_bytes = 0;
};
Totals totals(const std::vector<filemanager::FileRow>& received,
              const std::vector<filemanager::FileRow>& sent);
QString totals_text(const Totals& t);

// Two bars a day, received and sent, over the last chart_days days.
class DayChart : public QWidget {
  public:
    explicit DayChart(QWidget* parent = nullptr);
    void set_counts(std::vector<DayCount> counts, int64_t now);
    const std::vector<DayCount>& counts() const { return counts_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::vector<DayCount> counts_;
    int64_t now_ = 0;
};

class FileReportWindow : public QWidget {
  public:
    explicit FileReportWindow(QWidget* parent = nullptr);
    // Reads the lists again; now is the moment the chart ends at.
    void refresh(int64_t now);

  private:
    QLabel* summary_;
    DayChart* chart_;
    QTreeWidget* table_;
};

// work(entry, 0) opens the window (or raises it and reads the lists again); always 0.
int32_t run(intptr_t a, intptr_t b);
void close_window();

}  // namespace filereport
