/*
 * Declares the module that enters at options::run under options::code.
 */
#include "kit.h"
#include "options.h"

QZKIT_MODULE(options::code, 1, "系统设置", 0, 0, options::run)
