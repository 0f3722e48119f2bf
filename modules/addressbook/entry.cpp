/*
 * Registers the address book as an application with its opening and closing functions.
 */
#include "address_book.h"
#include "kit.h"

QZKIT_APPLICATION(addressbook::code, 1, "通讯录", QZ_RES_APP_CONTACTS, addressbook::run,
                  addressbook::close_window)
