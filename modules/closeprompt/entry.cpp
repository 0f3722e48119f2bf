/*
 * Registers closeprompt::run as the module behind the close prompt's code.
 */
#include "close_prompt.h"
#include "kit.h"

QZKIT_MODULE(closeprompt::code, 1, "关闭提示", 0, 0, closeprompt::run)
