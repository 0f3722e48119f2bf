/*
 * Declares the screenshot module, with screenshot::run as its work function.
 */
#include "kit.h"
#include "screen_grab.h"

QZKIT_MODULE(screenshot::code, 1, "截图", 0, 0, screenshot::run)
