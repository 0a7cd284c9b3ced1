// The protocol's function table: 31 rows of name and handler, searched from
// the first row, the first exact and case-sensitive match winning.
#pragma once

#include <cstddef>
#include <string>

#include "command/status.h"
#include "plugin/data_packing.h"
#include "plugin/handle_table.h"

namespace r5::plugin {

// What a handler works with. The handler reads its members from in, writes
// its output members to out only on success (except "devCount"), and may
// change handle; setting update stores handle in the table under the
// request's "keyUID" afterwards.
struct request_context {
    const CDataUnPacking &in;
    CDataPacking &out;
    CHandleTable &table;
    void *handle = nullptr;
    bool update = false;
};

using function_handler = status_t (*)(request_context &);

struct function_row {
    const char *name;
    function_handler handler;
    // True for the functions that need no token, no handle and no last
    // status: they run without waiting for token operations.
    bool token_free = false;
};

// The row whose name equals name, or null.
const function_row *find_function(const std::string &name);

// Every row in table order.
const function_row *function_rows();
size_t function_row_count();

}  // namespace r5::plugin
