// The new group name (0x1000000F): the name of a group the user is about to create.
#pragma once

#include <QString>

#include "qzmodule.h"

namespace groupname {

constexpr int32_t code = 0x1000000F;
constexpr size_t max_bytes = sizeof(qz_group_name_record::name) - 1;

// Why name cannot be a group's name, or empty when it can.
QString refusal(const QString& name);
// Writes the confirmed name and sets the flag; only for a name refusal() lets through.
void confirm(qz_group_name_record& record, const QString& name);

// work(0, record): 1 when confirmed, 0 when cancelled, -1 without a record.
int32_t run(intptr_t a, intptr_t record);

}  // namespace groupname
