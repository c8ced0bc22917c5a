// The row of the shown list that holds a label, for the menu and panel tests.
#pragma once

#include <string.h>

#include "menu.h"

namespace menu_rows {

// The row of `label` in page_buf, or -1 when the list has no such item.
inline int row_of(const char *label) {
    for (int i = 0; i < PAGE_BUF_ROWS && page_buf[i] && page_buf[i][0]; i++)
        if (strcmp(page_buf[i], label) == 0) return i;
    return -1;
}

}  // namespace menu_rows
