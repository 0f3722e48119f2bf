/*
 * Declares the text editor module, with texteditor::run as its work function.
 */
#include "kit.h"
#include "text_editor.h"

QZKIT_MODULE(texteditor::code, 1, "文本编辑", 0, 0, texteditor::run)
