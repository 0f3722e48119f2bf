#include "file_report.h"
#include "kit.h"

QZKIT_APPLICATION(filereport::code, 1, "文件报表", QZ_RES_APP_CHART, filereport::run,
                  filereport::close_window)
